// The stack overflow of the test drivers and the validator's broken drivers: a recursion
// without a bound, a page of stack a frame.
#pragma once

inline int OverflowStack(int nDepth = 0)
{
    volatile char abPage[4096];
    abPage[0] = static_cast<char>(nDepth);
    if (nDepth < 0) // never: the stack runs out long before
        return 0;
    return OverflowStack(nDepth + 1) + abPage[0];
}
