// Speaking texts and playing sound files in the background.
#include "util/file_util.h"
#include "util/utils.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

extern char **environ;

namespace {

const char kSpeechFile[] = "/tmp/festival_utils";
const char kPlayer[] = "/usr/bin/aplay";
constexpr size_t kMaxSoundPath = 255;

// /tmp is shared: never follow a link planted at the fixed name, never block
// on a FIFO there, write only a regular file, and keep the text private.
void write_speech_file(const char *text)
{
    int fd = open(kSpeechFile, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && fchmod(fd, 0600) == 0 && ftruncate(fd, 0) == 0)
        utils_internal::write_all(fd, text, std::strlen(text));
    close(fd);
}

int speak(const char *text)
{
    write_speech_file(text);
    std::string command = std::string("festival --tts ") + kSpeechFile + " &";
    return std::system(command.c_str());
}

int play_file(const char *name)
{
    std::string path = name[0] == '/' ? std::string(name) : std::string(genv3("MYSOUNDS", "HOME", ".")) + "/" + name;
    if (path.size() > kMaxSoundPath)
        return -1;

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return -1;
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    char *argv[] = {const_cast<char *>(kPlayer), path.data(), nullptr};
    pid_t pid = -1;
    // Not waited for: the player runs on its own, as a speech synthesiser does.
    int rc = posix_spawn(&pid, kPlayer, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? 0 : -1;
}

}  // namespace

int play_sound(const char *sound)
{
    if (sound == nullptr || sound[0] == '\0')
        return 0;
    if (std::strpbrk(sound, "'\""))
        return speak(sound);
    return play_file(sound);
}
