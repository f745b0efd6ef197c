/* A C11 program that uses the libfennic header and links libfennic.so.1. */
#include "libfennic/fennic.h"

#include <stdio.h>
#include <string.h>

/* Calls the library from plain C and turns the first failed check into its own exit code, 1 to 5,
   so the status alone tells which group broke. */
int main(void) {
    char text[FENNIC_BASE64_ENCODED_SIZE(6)];
    unsigned char back[8];
    struct AES_ctx ctx;
    uint8_t block[AES_BLOCKLEN] = {0};
    uint8_t k[AES_KEYLEN] = {0};
    fennic_sx130x_conf conf;
    const fennic_country_power *sg = FC_GetEIRPInfo(702);
    char vendor[4];

    memset(&conf, 0, sizeof conf);
    /* Six bytes encode to eight characters, and the trailing newline makes the returned length 9;
       the terminating NUL is not counted. */
    if (base64_encode("foobar", 6, text) != 9 || strcmp(text, "Zm9vYmFy\n") != 0) {
        return 1;
    }
    if (base64_decode(text, sizeof back, back) != 6 || memcmp(back, "foobar", 6) != 0) {
        return 2;
    }
    AES_init_ctx(&ctx, k);
    AES_ECB_encrypt(&ctx, block);
    AES_ECB_decrypt(&ctx, block);
    if (block[0] != 0 || block[15] != 0) {
        return 3;
    }
    if (!sg || sg->max_eirp_dbm != 23 ||
        strcmp(fennic_get_oem_vendor(vendor, sizeof vendor), "ZUL")) {
        return 4;
    }
    if (sizeof(fennic_einfo) != FENNIC_EINFO_SIZE || sizeof key != 16 || sizeof iv != 16) {
        return 5;
    }
    puts("libfennic from C: ok");
    return 0;
}
