// The idle floor for a program that must wake ten times a second.
#include <ctime>

int main()
{
    for (;;) {
        timespec interval{0, 100000000L};
        nanosleep(&interval, nullptr);
    }
}
