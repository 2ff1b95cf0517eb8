/*
 * ZORLWDV: communication driver for the T.R.K loss-in-weight feeder controller.
 *
 * Public interface for hosts. The host loads the driver (ZORLWDV.dll on Windows,
 * libzorlwdv.so on POSIX) and calls ZorMain with a RequestBlock for every operation.
 * Every record below belongs to the host; the driver never allocates or frees one.
 *
 * Layout: fields in interface order, natural alignment. On 32-bit targets every
 * offset is the one of the wire-level host interface (checked below). On 64-bit
 * targets pointers widen to 8 bytes; InstanceArea holds no pointer and is 34 bytes
 * everywhere.
 */
#ifndef ZORLWDV_H
#define ZORLWDV_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define ZOR_CALL __stdcall
#else
#define ZOR_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Function numbers of RequestBlock.function. 8, 9 and 17 name no function. */
enum ZorFunction {
    ZOR_FN_INIT = 1,
    ZOR_FN_WARM_START = 2,
    ZOR_FN_PARSE = 3,
    ZOR_FN_BLOCK_PARSE = 4,
    ZOR_FN_SINGLE_READ = 5,
    ZOR_FN_BLOCK_READ = 6,
    ZOR_FN_SINGLE_WRITE = 7,
    ZOR_FN_BLOCK_WRITE = 10,
    ZOR_FN_CLOSE = 11,
    ZOR_FN_CLOSE_PORT = 12,
    ZOR_FN_REOPEN_PORT = 13,
    ZOR_FN_GET_INFO = 14,
    ZOR_FN_RECONFIGURE = 15,
    ZOR_FN_TAG_FORMAT = 16,
    ZOR_FN_COUNT = 17
};

/* Result codes of ZorMain and of every slot. */
enum ZorResult {
    ZOR_OK = 0,         /* success */
    ZOR_REFUSED = 1,    /* refused or failed: bad tag, read-only, rejected or malformed reply */
    ZOR_COMM_FAIL = 2,  /* port failure, silent controller, or no such function */
    ZOR_NO_ADDRESS = 53 /* the tag format dialog delivered no address */
};

/* Host data type codes. */
enum ZorDataType { ZOR_TYPE_UNSIGNED16 = 0, ZOR_TYPE_FLOAT = 3 };

/* TagKind values handed back by Parse. */
enum ZorTagKind {
    ZOR_KIND_READ_ONLY = 1,
    ZOR_KIND_WRITE_FLOAT = 2,
    ZOR_KIND_WRITE_UNSIGNED16 = 3,
    ZOR_KIND_COMMAND = 4
};

/* Host log levels used by the driver. */
enum ZorLogLevel { ZOR_LOG_TRACE = 8, ZOR_LOG_EVENT = 32 };

/* Line parameters: codes are the platform's (stop bits 0/1/2 = 1/1.5/2; parity 0..4 =
 * none, odd, even, mark, space). */
typedef struct LineParams {
    uint16_t baudRate;
    uint16_t dataBits;
    uint16_t stopBits;
    uint16_t parity;
} LineParams;

/* Everything needed to open one port. */
typedef struct PortSettings {
    char name[12]; /* zero-terminated, at most 11 characters */
    LineParams line;
    uint16_t lineFlags; /* DTR/RTS control bits */
} PortSettings;

/* The host's memory for one connection. The driver uses these 34 bytes only; a new
 * area must come with port == 0. Packed to 2 so that its size is exactly the 34 bytes
 * the driver may touch; every 32-bit field still sits at a multiple of 4. */
#pragma pack(push, 2)
typedef struct InstanceArea {
    int32_t timeout; /* 10 ms units, at least 100 after Init */
    uint32_t port;   /* port handle, 0 when no port is open */
    uint32_t state;
    PortSettings settings;
} InstanceArea;
#pragma pack(pop)

/* The record passed to ZorMain. */
typedef struct RequestBlock {
    InstanceArea* instance;
    uint32_t function;
    uint8_t hostReserved[8];
    void* params;
} RequestBlock;

/* A tag's four-byte value slot: a float at offset 0, or a 16-bit value at offset 2. */
typedef union ValueArea {
    float asFloat;
    struct {
        uint16_t unused;
        uint16_t value;
    } asUnsigned16;
    uint8_t bytes[4];
} ValueArea;

/* Parse (3) and BlockParse (4). */
typedef struct ParseBlock {
    const char* address;
    uint8_t hostReserved1[4];
    uint32_t dataType;
    uint8_t hostReserved2[4];
    uint32_t zeroField;    /* out: 0 on every call */
    uint32_t tagKind;      /* out: written on acceptance */
    int32_t operation;     /* out: written on acceptance */
    int32_t minusOneField; /* out: -1 on every call */
    uint32_t bitWidth;     /* out: written on acceptance */
} ParseBlock;

/* SingleRead (5) and SingleWrite (7). */
typedef struct IoBlock {
    const char* address;
    uint8_t hostReserved1[8];
    uint32_t tagKind;
    uint8_t hostReserved2[12];
    uint32_t dataType;
    uint8_t hostReserved3[8];
    ValueArea* value;
} IoBlock;

/* Init (1). */
typedef struct InitBlock {
    char portName[12];
    uint32_t openFlag; /* 0: open nothing */
    int32_t timeout;   /* 10 ms units */
    LineParams line;
} InitBlock;

/* Reconfigure (15). */
typedef struct ReconfigureBlock {
    char portName[12];
    int32_t timeout; /* 10 ms units; 0 leaves the timeout word alone */
    LineParams line;
} ReconfigureBlock;

/* GetInfo (14). */
typedef struct InfoBlock {
    uint32_t magic82;
    const char* shortName;
    const char* banner;
    uint32_t value34;
    uint32_t value4;
    LineParams defaults;
    uint32_t value630020;
} InfoBlock;

/* TagFormat (16). */
typedef struct DialogBlock {
    char* destination; /* at least 4 bytes */
    void* ownerWindow; /* used only when the host's version is 820 or more */
} DialogBlock;

/* The driver's only export. */
typedef int32_t(ZOR_CALL* ZorMainFn)(RequestBlock* request);
int32_t ZOR_CALL ZorMain(RequestBlock* request);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#define ZOR_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define ZOR_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

ZOR_STATIC_ASSERT(sizeof(LineParams) == 8, "LineParams is 8 bytes");
ZOR_STATIC_ASSERT(sizeof(PortSettings) == 22, "PortSettings is 22 bytes");
ZOR_STATIC_ASSERT(offsetof(PortSettings, line) == 0x0c, "PortSettings.line");
ZOR_STATIC_ASSERT(offsetof(PortSettings, lineFlags) == 0x14, "PortSettings.lineFlags");
ZOR_STATIC_ASSERT(sizeof(InstanceArea) == 34, "InstanceArea is 34 bytes everywhere");
ZOR_STATIC_ASSERT(offsetof(InstanceArea, port) == 0x04, "InstanceArea.port");
ZOR_STATIC_ASSERT(offsetof(InstanceArea, state) == 0x08, "InstanceArea.state");
ZOR_STATIC_ASSERT(offsetof(InstanceArea, settings) == 0x0c, "InstanceArea.settings");
ZOR_STATIC_ASSERT(sizeof(ValueArea) == 4, "ValueArea is 4 bytes");
ZOR_STATIC_ASSERT(offsetof(InitBlock, openFlag) == 0x0c, "InitBlock.openFlag");
ZOR_STATIC_ASSERT(offsetof(InitBlock, timeout) == 0x10, "InitBlock.timeout");
ZOR_STATIC_ASSERT(offsetof(InitBlock, line) == 0x14, "InitBlock.line");
ZOR_STATIC_ASSERT(sizeof(InitBlock) == 0x1c, "InitBlock size");
ZOR_STATIC_ASSERT(offsetof(ReconfigureBlock, timeout) == 0x0c, "ReconfigureBlock.timeout");
ZOR_STATIC_ASSERT(offsetof(ReconfigureBlock, line) == 0x10, "ReconfigureBlock.line");
ZOR_STATIC_ASSERT(sizeof(ReconfigureBlock) == 0x18, "ReconfigureBlock size");

#if UINTPTR_MAX == 0xFFFFFFFFu
/* 32-bit targets: the host interface's own offsets. */
ZOR_STATIC_ASSERT(offsetof(RequestBlock, function) == 0x04, "RequestBlock.function");
ZOR_STATIC_ASSERT(offsetof(RequestBlock, params) == 0x10, "RequestBlock.params");
ZOR_STATIC_ASSERT(sizeof(RequestBlock) == 0x14, "RequestBlock size");
ZOR_STATIC_ASSERT(offsetof(ParseBlock, dataType) == 0x08, "ParseBlock.dataType");
ZOR_STATIC_ASSERT(offsetof(ParseBlock, zeroField) == 0x10, "ParseBlock.zeroField");
ZOR_STATIC_ASSERT(offsetof(ParseBlock, tagKind) == 0x14, "ParseBlock.tagKind");
ZOR_STATIC_ASSERT(offsetof(ParseBlock, operation) == 0x18, "ParseBlock.operation");
ZOR_STATIC_ASSERT(offsetof(ParseBlock, minusOneField) == 0x1c, "ParseBlock.minusOneField");
ZOR_STATIC_ASSERT(offsetof(ParseBlock, bitWidth) == 0x20, "ParseBlock.bitWidth");
ZOR_STATIC_ASSERT(sizeof(ParseBlock) == 0x24, "ParseBlock size");
ZOR_STATIC_ASSERT(offsetof(IoBlock, tagKind) == 0x0c, "IoBlock.tagKind");
ZOR_STATIC_ASSERT(offsetof(IoBlock, dataType) == 0x1c, "IoBlock.dataType");
ZOR_STATIC_ASSERT(offsetof(IoBlock, value) == 0x28, "IoBlock.value");
ZOR_STATIC_ASSERT(sizeof(IoBlock) == 0x2c, "IoBlock size");
ZOR_STATIC_ASSERT(offsetof(InfoBlock, shortName) == 0x04, "InfoBlock.shortName");
ZOR_STATIC_ASSERT(offsetof(InfoBlock, banner) == 0x08, "InfoBlock.banner");
ZOR_STATIC_ASSERT(offsetof(InfoBlock, value34) == 0x0c, "InfoBlock.value34");
ZOR_STATIC_ASSERT(offsetof(InfoBlock, value4) == 0x10, "InfoBlock.value4");
ZOR_STATIC_ASSERT(offsetof(InfoBlock, defaults) == 0x14, "InfoBlock.defaults");
ZOR_STATIC_ASSERT(offsetof(InfoBlock, value630020) == 0x1c, "InfoBlock.value630020");
ZOR_STATIC_ASSERT(sizeof(InfoBlock) == 0x20, "InfoBlock size");
ZOR_STATIC_ASSERT(offsetof(DialogBlock, ownerWindow) == 0x04, "DialogBlock.ownerWindow");
ZOR_STATIC_ASSERT(sizeof(DialogBlock) == 0x08, "DialogBlock size");
#endif

#endif /* ZORLWDV_H */
