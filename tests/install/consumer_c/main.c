/* Links the toolkit and the primitives from C through the CMake package (the
 * placement code pulls in Xlib calls, so X11 must come with the target). */
#include "ipc/ptlib.h"
#include "toolkit/qvl.h"

#include <stdio.h>

int main(void)
{
    PtlibStack stack;
    int32_t value = 0;
    int ok;

    StackInit(&stack, 1);
    ok = StackPush(&stack, 7) == 1 && StackPull(&stack, &value) == 0 && value == 7;
    StackDestroy(&stack);
    ok = ok && QWK_CalcPosition(3, 2) == 64003L;
    printf("%s\n", ok ? "C consumer ok" : "C consumer FAILED");
    return ok ? 0 : 1;
}
