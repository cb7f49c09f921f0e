/* xedadrv.h: the interface between XEDASVR and a driver library, for driver authors and for
 * the server itself. C and C++; g++ (mingw-w64) and the platform's compiler (or clang-cl).
 * sdk/README.md describes the contract behind each declaration. */
#ifndef XEDADRV_H
#define XEDADRV_H

/* Raised when a declaration below changes in a way that a built driver would notice. */
#define XEDADRV_INTERFACE_VERSION 1

#include "xedaproto.h"

/* Limits, in characters without the terminator unless the name says bytes: the pipe's
 * (xedaproto.h), as a driver meets them. */
#define XEDADRV_MAX_INSTRUCTION XEDAPROTO_MAX_INSTRUCTION /* an Invoke instruction */
#define XEDADRV_MAX_RESULT XEDAPROTO_MAX_RESULT /* an Invoke result: a longer one becomes an error reply */
#define XEDADRV_MAX_ERROR_INFO XEDAPROTO_MAX_ERROR_INFO   /* an error text: a longer one is cut */
#define XEDADRV_MAX_TAG_NAME XEDAPROTO_MAX_TAG_NAME       /* a tag name, both ways: a longer one is cut */
#define XEDADRV_MAX_NAME XEDAPROTO_MAX_NAME               /* a message's class or method name */
#define XEDADRV_MAX_FILTER_NAME XEDAPROTO_MAX_FILTER_NAME /* a filter's name as a client reads it: a longer one is cut */
#define XEDADRV_MESSAGE_BYTES XEDAPROTO_MESSAGE_BYTES /* a pipe message, and so a callback message and its answer */
#define XEDADRV_HEADER_BYTES XEDAPROTO_HEADER_BYTES   /* class, method and two time stamps before a payload */

#if defined(_MSC_VER) || defined(__GNUC__)
#define XEDADRV_CDECL __cdecl
#else
#error "xedadrv.h needs a compiler that knows __cdecl"
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The eight entry points that a driver exports under exactly these names (use a .def file:
 * the compilers decorate __cdecl names differently), all cdecl. The server never calls
 * XEDADRV_Free. Results marked "not used" are ignored by the server. */
int XEDADRV_CDECL IniXEDADrvLib(void);   /* not used */
int XEDADRV_CDECL CleanXEDADrvLib(void); /* not used */
int XEDADRV_CDECL XEDADRV_Call(const char* szInstruction, int cchInstruction, char** ppszResult); /* not used */
int XEDADRV_CDECL XEDADRV_GetLastErr(void); /* the last Init's, Clean's or Call's error: 0 after a success */
const char* XEDADRV_CDECL XEDADRV_GetErrInfo(int nError);
int XEDADRV_CDECL XEDADRV_Free(char* pszResult);
const char* XEDADRV_CDECL XEDADRV_GetXEDATagName(int nTagID);
int XEDADRV_CDECL XEDADRV_GetXEDATagConst(const char* szTagName);

typedef int(XEDADRV_CDECL* IniXEDADrvLibFunction)(void);
typedef int(XEDADRV_CDECL* CleanXEDADrvLibFunction)(void);
typedef int(XEDADRV_CDECL* XEDADRV_CallFunction)(const char* szInstruction, int cchInstruction, char** ppszResult);
typedef int(XEDADRV_CDECL* XEDADRV_GetLastErrFunction)(void);
typedef const char*(XEDADRV_CDECL* XEDADRV_GetErrInfoFunction)(int nError);
typedef int(XEDADRV_CDECL* XEDADRV_FreeFunction)(char* pszResult);
typedef const char*(XEDADRV_CDECL* XEDADRV_GetXEDATagNameFunction)(int nTagID);
typedef int(XEDADRV_CDECL* XEDADRV_GetXEDATagConstFunction)(const char* szTagName);

/* Filters. A factory runs inside the server process and makes filter records; a driver makes
 * a factory known through the server program's export XEDASVR_RegisterFilterFactory (look it
 * up with GetProcAddress(GetModuleHandle(NULL), ...)), which returns the factory's handle, or 0
 * when none is free. A fault in a factory or destroy operation that a client's request runs
 * ends that request: the server ends as after its client's end (clean-up included), or, in a
 * request made while a callback waits, that request alone is refused and the callback waits
 * on. The destroy operations at the server's end are not guarded: a fault there ends the
 * server without the final CleanXEDADrvLib. sdk/README.md, "Filters", has the whole contract. */
typedef struct XEDASVR_Filter XEDASVR_Filter;
typedef XEDASVR_Filter*(XEDADRV_CDECL* XEDASVR_FilterFactory)(void);
typedef void(XEDADRV_CDECL* XEDASVR_FilterDestroy)(XEDASVR_Filter* pFilter);

struct XEDASVR_Filter
{
    char szName[64];
    XEDASVR_FilterDestroy pfnDestroy; /* null: the filter cannot be destroyed */
};

typedef unsigned long(XEDADRV_CDECL* XEDASVR_RegisterFilterFactoryFunction)(XEDASVR_FilterFactory pfnFactory);

#ifdef __cplusplus
} /* extern "C" */

/* The server's callback interface, reached through the plus library's pointer
 * c_XEDAPlus_Callback::m_pCallback. Code built by either compiler calls it, so its layout is
 * the part that both compilers lay out alike: one pure virtual function, vtable slot 0,
 * thiscall. It must stay that way: a second virtual function, a virtual destructor (the two
 * compilers give it a different number of slots) or a data member would move or change what
 * a driver built by the other compiler calls. Call sends the first cbBuffer bytes (at most
 * XEDADRV_MESSAGE_BYTES) to the client as one message and waits for the client's answer,
 * which it copies into pBuffer, cut to cbBuffer bytes: 0 with an answer, -1 without one. */
class c_XEDASVR_Callback
{
public:
    virtual long Call(void* pBuffer, unsigned long cbBuffer) = 0;
};
#endif

/* The plus library, which the server loads before the driver, and the name under which it
 * exports its pointer to the callback interface (the platform compiler's decorated name of
 * c_XEDAPlus_Callback::m_pCallback): a driver that does not link the plus library finds the
 * pointer with GetModuleHandle and GetProcAddress. */
#define XEDADRV_PLUS_LIBRARY "xeda_plus14.dll"
#define XEDADRV_CALLBACK_POINTER_EXPORT "?m_pCallback@c_XEDAPlus_Callback@@2PAVc_XEDASVR_Callback@@A"

#ifdef __cplusplus
/* The plus library's pointer, for the server and for a driver that links the plus library; the
 * library itself defines XEDA_PLUS_API as dllexport. */
#ifndef XEDA_PLUS_API
#define XEDA_PLUS_API __declspec(dllimport)
#endif
class c_XEDAPlus_Callback
{
public:
    static XEDA_PLUS_API c_XEDASVR_Callback* m_pCallback;
};
#endif

#endif /* XEDADRV_H */
