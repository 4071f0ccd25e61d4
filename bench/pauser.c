/* The floor of the footprint table: a dynamically linked C program that
 * only waits for a signal. */
#include <unistd.h>

int main(void)
{
    pause();
    return 0;
}
