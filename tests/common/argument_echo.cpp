// Writes back each argument after the program name as the C runtime split it from the
// command line: one line each, in hexadecimal, so that no code page changes a byte on the way.
#include <stdio.h>

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
    {
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(argv[i]); *p; ++p)
            printf("%02x", *p);
        printf("\n");
    }
    return 0;
}
