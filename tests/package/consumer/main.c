/* A host in miniature, built against an installed tree: it links the driver, calls
 * GetInfo and Parse through ZorMain and checks what they hand back. In C, as a host may
 * be: the public header is C. Usage: zorlwdv-consumer EXPECTED-VERSION */
#include <stdio.h>
#include <string.h>

#include <zorlwdv.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s EXPECTED-VERSION\n", argv[0]);
        return 2;
    }
    char notice[64];
    snprintf(notice, sizeof notice, "version %s ", argv[1]);

    InfoBlock info;
    memset(&info, 0, sizeof info);
    RequestBlock request;
    memset(&request, 0, sizeof request);
    request.function = ZOR_FN_GET_INFO;
    request.params = &info;
    if (ZorMain(&request) != ZOR_OK || info.shortName == NULL || info.banner == NULL) {
        fprintf(stderr, "consumer: GetInfo failed\n");
        return 1;
    }
    if (strcmp(info.shortName, "LW") != 0 || strstr(info.banner, notice) == NULL) {
        fprintf(stderr, "consumer: GetInfo: name '%s', banner without '%s'\n", info.shortName,
                notice);
        return 1;
    }

    ParseBlock parse;
    memset(&parse, 0, sizeof parse);
    parse.address = "151";
    parse.dataType = ZOR_TYPE_FLOAT;
    request.function = ZOR_FN_PARSE;
    request.params = &parse;
    if (ZorMain(&request) != ZOR_OK || parse.tagKind != ZOR_KIND_READ_ONLY ||
        parse.operation != 51 || parse.bitWidth != 32) {
        fprintf(stderr, "consumer: Parse 151 gave kind %u, operation %d, %u bits\n",
                (unsigned)parse.tagKind, (int)parse.operation, (unsigned)parse.bitWidth);
        return 1;
    }
    printf("consumer: driver %s, default line %u baud; 151 parsed: kind %u, %u bits\n", argv[1],
           (unsigned)info.defaults.baudRate, (unsigned)parse.tagKind, (unsigned)parse.bitWidth);
    return 0;
}
