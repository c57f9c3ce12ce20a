// A stand-in program for tests: records its arguments, one a line, to the file
// named by VORNSIM_RECORD, or to "args-<pid>" in the directory named by
// VORNSIM_RECORD_DIR. The file appears whole (written aside, then renamed).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char **argv)
{
    std::string target;
    if (const char *file = std::getenv("VORNSIM_RECORD"))
        target = file;
    else if (const char *dir = std::getenv("VORNSIM_RECORD_DIR"))
        target = std::string(dir) + "/args-" + std::to_string(getpid());
    else
        return 2;
    std::string part = target + ".part";
    std::FILE *f = std::fopen(part.c_str(), "w");
    if (f == nullptr)
        return 3;
    for (int i = 0; i < argc; ++i)
        std::fprintf(f, "%s\n", argv[i]);
    std::fclose(f);
    return std::rename(part.c_str(), target.c_str()) == 0 ? 0 : 4;
}
