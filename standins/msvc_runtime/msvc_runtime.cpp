// The few pieces that the platform compiler's C runtime library would link into a module, for
// the stand-ins built in MSVC mode without that library (they import the rest from the
// system's DLLs).
#include <stdarg.h>
#include <stddef.h>

extern "C"
{

int __cdecl _vsnprintf(char* szBuffer, size_t cbBuffer, const char* szFormat, va_list args);
int __cdecl _vscprintf(const char* szFormat, va_list args);
void __cdecl abort();

// The compiler refers to this symbol from every module that uses floating point.
int _fltused = 0;

// Called when an exception would leave a noexcept function, a destructor for instance.
void __cdecl __std_terminate()
{
    abort();
}

// mingw-w64's <stdio.h>, whose declarations these modules use, sends snprintf here. msvcrt's
// _vsnprintf leaves a cut text without its terminator and returns -1; this one always
// terminates and returns the length of the whole text, as snprintf does.
int __cdecl __ms_vsnprintf(char* szBuffer, size_t cbBuffer, const char* szFormat, va_list args)
{
    if (cbBuffer == 0)
        return _vscprintf(szFormat, args);
    int cchText = _vsnprintf(szBuffer, cbBuffer, szFormat, args);
    if (cchText < 0 || static_cast<size_t>(cchText) >= cbBuffer)
    {
        szBuffer[cbBuffer - 1] = '\0';
        cchText = _vscprintf(szFormat, args);
    }
    return cchText;
}

// The stack probe for a frame of more than a page (size in EAX). It touches each page from the top
// down, so the guard page is met in order; Wine's ntdll.dll's only moves the stack pointer.
__declspec(naked) void _chkstk()
{
    __asm__("pushl %ecx\n\t"
            "leal 8(%esp), %ecx\n\t" // the caller's stack pointer before its call
            "1:\n\t"
            "cmpl $0x1000, %eax\n\t"
            "jb 2f\n\t"
            "subl $0x1000, %ecx\n\t"
            "testl %eax, (%ecx)\n\t"
            "subl $0x1000, %eax\n\t"
            "jmp 1b\n"
            "2:\n\t"
            "subl %eax, %ecx\n\t"
            "testl %eax, (%ecx)\n\t"
            "movl %esp, %eax\n\t"
            "movl %ecx, %esp\n\t"   // the frame is allocated
            "movl (%eax), %ecx\n\t" // the caller's ECX back
            "jmp *4(%eax)");        // back to the caller
}

// The type descriptors of thrown objects point at type_info's vtable, which the platform's
// C runtime library defines and msvcrt.dll does not export. Matching a thrown type to a catch
// compares the descriptors' names, never this table, so an empty one of our own stands in.
const void* g_apTypeInfoVtable[1] = {nullptr};
#pragma comment(linker, "/alternatename:??_7type_info@@6B@=_g_apTypeInfoVtable")

// The load configuration's first 72 bytes, ending with the table of exception handlers: without
// it the module is marked as having none, and Windows would not call its try blocks' handlers.
struct LoadConfig
{
    unsigned long cbSize;
    unsigned long adwNotUsed[15]; // time stamp to security cookie
    const void* pSafeHandlers;
    unsigned long cSafeHandlers;
};
static_assert(sizeof(LoadConfig) == 0x48, "load configuration up to the handler count");

extern const void* __safe_se_handler_table[];
extern const char __safe_se_handler_count; // its address is the count

extern const LoadConfig _load_config_used = {
    sizeof(LoadConfig), {}, __safe_se_handler_table, reinterpret_cast<unsigned long>(&__safe_se_handler_count)};

} // extern "C"
