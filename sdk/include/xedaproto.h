/* xedaproto.h: the wire format of XEDASVR's message-mode pipe "\\.\Pipe\<n>", for clients,
 * tools, drivers and the server itself. C and C++, 32- and 64-bit code alike: fixed-size
 * integer types only, byte-packed, and a static assertion for every offset and size.
 *
 * The exchange: the client writes one request, then reads one message. Every request but
 * Shutdown gets exactly one reply (or the all-zero refusal reply). While a driver request runs,
 * the server may write callback messages before the reply; after each, the client may send
 * further requests, then answers with one XEDAPROTO_CLASS_CALLBACK message. Integers are
 * little-endian; texts end with a zero byte inside their field. */
#ifndef XEDAPROTO_H
#define XEDAPROTO_H

#include <stddef.h>
#include <stdint.h>

/* Sizes in bytes; text limits in characters without the terminator. */
#define XEDAPROTO_MESSAGE_BYTES 1024 /* any message, either way, callback messages too */
#define XEDAPROTO_HEADER_BYTES 146   /* class, method and the two stamps */
#define XEDAPROTO_MAX_NAME 64        /* a class or method name */
#define XEDAPROTO_MAX_ECHO_TEXT 256
#define XEDAPROTO_MAX_FILTER_NAME 15 /* a filter's name as a client reads it: a longer one is cut */
#define XEDAPROTO_MAX_INSTRUCTION 877
#define XEDAPROTO_MAX_RESULT 877     /* a longer result becomes an error reply */
#define XEDAPROTO_MAX_ERROR_INFO 512 /* FormatMessage's text: a longer one is cut */
#define XEDAPROTO_MAX_TAG_NAME 256   /* both ways: a longer one is cut */

/* Class and method names, compared byte for byte and case-sensitively. */
#define XEDAPROTO_CLASS_SERVER "XEDA_Server"
#define XEDAPROTO_CLASS_DRIVER "XEDA_Driver"
#define XEDAPROTO_CLASS_CALLBACK "XEDA_Callback" /* a client's answer to a callback message */

#define XEDAPROTO_METHOD_ECHO "Echo"
#define XEDAPROTO_METHOD_GET_VERSION "GetVersion"
#define XEDAPROTO_METHOD_CREATE_FILTER "CreateFilter"
#define XEDAPROTO_METHOD_GET_FILTER_NAME "GetFilterName"
#define XEDAPROTO_METHOD_DESTROY_FILTER "DestroyFilter"
#define XEDAPROTO_METHOD_SHUTDOWN "Shutdown" /* no reply: the server ends the connection */

#define XEDAPROTO_METHOD_INIT "Init"
#define XEDAPROTO_METHOD_CLEAN "Clean"
#define XEDAPROTO_METHOD_INVOKE "Invoke"
#define XEDAPROTO_METHOD_GET_LAST_ERROR "GetLastError"
#define XEDAPROTO_METHOD_FORMAT_MESSAGE "FormatMessage"
#define XEDAPROTO_METHOD_GET_TAG_NAME_BY_ID "GetTagNameByID"
#define XEDAPROTO_METHOD_GET_TAG_ID_BY_NAME "GetTagIDByName"

/* The record of each method, request and reply alike. Invoke's request is the header, the
 * instruction and its zero byte; its reply the header, the result and its zero byte, or the
 * header alone for an empty result. Shutdown, Init and Clean are the header alone. */
#define XEDAPROTO_ECHO_BYTES 403
#define XEDAPROTO_GET_VERSION_BYTES 150
#define XEDAPROTO_CREATE_FILTER_BYTES 154
#define XEDAPROTO_GET_FILTER_NAME_BYTES 166
#define XEDAPROTO_DESTROY_FILTER_BYTES 150
#define XEDAPROTO_GET_LAST_ERROR_BYTES 150
#define XEDAPROTO_FORMAT_MESSAGE_BYTES 663
#define XEDAPROTO_GET_TAG_NAME_BY_ID_BYTES 407
#define XEDAPROTO_GET_TAG_ID_BY_NAME_BYTES 407

/* The payload of each method; the record holds one of them after the header. */
#pragma pack(push, 1)
struct XedaEchoPayload
{
    char szText[XEDAPROTO_MAX_ECHO_TEXT + 1]; /* comes back unchanged */
};
struct XedaGetVersionPayload
{
    int32_t nVersion; /* out: the server's version value */
};
struct XedaCreateFilterPayload
{
    uint32_t hFactory; /* in */
    uint32_t hFilter;  /* out: 0 when the factory made none */
};
struct XedaGetFilterNamePayload
{
    uint32_t hFilter; /* in */
    char szName[XEDAPROTO_MAX_FILTER_NAME + 1];
};
struct XedaDestroyFilterPayload
{
    uint32_t hFilter; /* in */
};
struct XedaInvokePayload
{
    char szInstruction[XEDAPROTO_MAX_INSTRUCTION + 1]; /* the reply carries the result here */
};
struct XedaGetLastErrorPayload
{
    int32_t nError; /* out: the driver's last error code */
};
struct XedaFormatMessagePayload
{
    int32_t nError; /* in: the code to describe */
    char szMessage[XEDAPROTO_MAX_ERROR_INFO + 1];
};
struct XedaGetTagNameByIDPayload
{
    int32_t nTagID; /* in */
    char szTagName[XEDAPROTO_MAX_TAG_NAME + 1];
};
struct XedaGetTagIDByNamePayload
{
    char szTagName[XEDAPROTO_MAX_TAG_NAME + 1];
    int32_t nTagID; /* out */
};

typedef struct PipeMessage
{
    char szClass[XEDAPROTO_MAX_NAME + 1];
    char szMethod[XEDAPROTO_MAX_NAME + 1];
    int64_t liRecvTime; /* performance-counter ticks: the server's receive time in a reply */
    int64_t liSendTime; /* the server's send time in a reply; not read in a request */
    union
    {
        struct XedaEchoPayload echo;
        struct XedaGetVersionPayload version;
        struct XedaCreateFilterPayload createFilter;
        struct XedaGetFilterNamePayload filterName;
        struct XedaDestroyFilterPayload destroyFilter;
        struct XedaInvokePayload invoke;
        struct XedaGetLastErrorPayload lastError;
        struct XedaFormatMessagePayload formatMessage;
        struct XedaGetTagNameByIDPayload tagNameByID;
        struct XedaGetTagIDByNamePayload tagIDByName;
        uint8_t abPayload[XEDAPROTO_MESSAGE_BYTES - XEDAPROTO_HEADER_BYTES];
    };
} PipeMessage;
#pragma pack(pop)

/* The bytes from the record's start to the end of one member: a method's record size. */
#define XEDAPROTO_BYTES_TO_END_OF(member) (offsetof(PipeMessage, member) + sizeof(((PipeMessage*)0)->member))

#ifdef __cplusplus
#define XEDAPROTO_STATIC_ASSERT(condition, text) static_assert(condition, text)
#else
#define XEDAPROTO_STATIC_ASSERT(condition, text) _Static_assert(condition, text)
#endif

XEDAPROTO_STATIC_ASSERT(sizeof(PipeMessage) == XEDAPROTO_MESSAGE_BYTES, "a message is at most 1024 bytes");
XEDAPROTO_STATIC_ASSERT(offsetof(PipeMessage, szMethod) == 65, "szMethod");
XEDAPROTO_STATIC_ASSERT(offsetof(PipeMessage, liRecvTime) == 130, "liRecvTime");
XEDAPROTO_STATIC_ASSERT(offsetof(PipeMessage, liSendTime) == 138, "liSendTime");
XEDAPROTO_STATIC_ASSERT(offsetof(PipeMessage, abPayload) == XEDAPROTO_HEADER_BYTES, "the payload");
XEDAPROTO_STATIC_ASSERT(offsetof(PipeMessage, echo.szText) == 146, "Echo: szText");
XEDAPROTO_STATIC_ASSERT(XEDAPROTO_BYTES_TO_END_OF(echo) == XEDAPROTO_ECHO_BYTES, "Echo");
XEDAPROTO_STATIC_ASSERT(offsetof(PipeMessage, version.nVersion) == 146, "GetVersion: nVersion");
XEDAPROTO_STATIC_ASSERT(XEDAPROTO_BYTES_TO_END_OF(version) == XEDAPROTO_GET_VERSION_BYTES, "GetVersion");
XEDAPROTO_STATIC_ASSERT(offsetof(PipeMessage, createFilter.hFactory) == 146, "CreateFilter: hFactory");
XEDAPROTO_STATIC_ASSERT(offsetof(PipeMessage, createFilter.hFilter) == 150, "CreateFilter: hFilter");
XEDAPROTO_STATIC_ASSERT(XEDAPROTO_BYTES_TO_END_OF(createFilter) == XEDAPROTO_CREATE_FILTER_BYTES, "CreateFilter");
XEDAPROTO_STATIC_ASSERT(offsetof(PipeMessage, filterName.hFilter) == 146, "GetFilterName: hFilter");
XEDAPROTO_STATIC_ASSERT(offsetof(PipeMessage, filterName.szName) == 150, "GetFilterName: szName");
XEDAPROTO_STATIC_ASSERT(XEDAPROTO_BYTES_TO_END_OF(filterName) == XEDAPROTO_GET_FILTER_NAME_BYTES, "GetFilterName");
XEDAPROTO_STATIC_ASSERT(offsetof(PipeMessage, destroyFilter.hFilter) == 146, "DestroyFilter: hFilter");
XEDAPROTO_STATIC_ASSERT(XEDAPROTO_BYTES_TO_END_OF(destroyFilter) == XEDAPROTO_DESTROY_FILTER_BYTES, "DestroyFilter");
XEDAPROTO_STATIC_ASSERT(offsetof(PipeMessage, invoke.szInstruction) == 146, "Invoke: szInstruction");
XEDAPROTO_STATIC_ASSERT(XEDAPROTO_BYTES_TO_END_OF(invoke) == XEDAPROTO_MESSAGE_BYTES, "Invoke");
XEDAPROTO_STATIC_ASSERT(offsetof(PipeMessage, lastError.nError) == 146, "GetLastError: nError");
XEDAPROTO_STATIC_ASSERT(XEDAPROTO_BYTES_TO_END_OF(lastError) == XEDAPROTO_GET_LAST_ERROR_BYTES, "GetLastError");
XEDAPROTO_STATIC_ASSERT(offsetof(PipeMessage, formatMessage.nError) == 146, "FormatMessage: nError");
XEDAPROTO_STATIC_ASSERT(offsetof(PipeMessage, formatMessage.szMessage) == 150, "FormatMessage: szMessage");
XEDAPROTO_STATIC_ASSERT(XEDAPROTO_BYTES_TO_END_OF(formatMessage) == XEDAPROTO_FORMAT_MESSAGE_BYTES, "FormatMessage");
XEDAPROTO_STATIC_ASSERT(offsetof(PipeMessage, tagNameByID.nTagID) == 146, "GetTagNameByID: nTagID");
XEDAPROTO_STATIC_ASSERT(offsetof(PipeMessage, tagNameByID.szTagName) == 150, "GetTagNameByID: szTagName");
XEDAPROTO_STATIC_ASSERT(XEDAPROTO_BYTES_TO_END_OF(tagNameByID) == XEDAPROTO_GET_TAG_NAME_BY_ID_BYTES,
                        "GetTagNameByID");
XEDAPROTO_STATIC_ASSERT(offsetof(PipeMessage, tagIDByName.szTagName) == 146, "GetTagIDByName: szTagName");
XEDAPROTO_STATIC_ASSERT(offsetof(PipeMessage, tagIDByName.nTagID) == 403, "GetTagIDByName: nTagID");
XEDAPROTO_STATIC_ASSERT(XEDAPROTO_BYTES_TO_END_OF(tagIDByName) == XEDAPROTO_GET_TAG_ID_BY_NAME_BYTES,
                        "GetTagIDByName");

#endif /* XEDAPROTO_H */
