/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Factory information block ("E-Info") parser of plinth.
 *
 * This header and plinth_parse.c include nothing, so the same code is built
 * into the kernel module and into a user-space library for tests and fuzzing.
 */
#ifndef PLINTH_PARSE_H
#define PLINTH_PARSE_H

/* the block sits at this offset of the "factory" partition */
#define PLINTH_BLOCK_OFFSET 0x2000
#define PLINTH_BLOCK_SIZE 1024

#ifdef __cplusplus
extern "C" {
#endif

/*
 * E-Info record, 539 bytes, handed to user space as it is. Text fields are
 * NUL-padded and not NUL-terminated when the value fills the field.
 */
struct plinth_einfo {
	char dev_name[16];
	char dev_oemname[16];
	char serial[32];
	char dev_mode[32];
	unsigned char mac[6];
	char manu_date[16];
	char vendor_name[32];
	char manu_serial[32];
	char clei_code[32];
	char build_info[16];
	char mac_count[8];
	char device_bom[32];
	char board_serial[32];
	char customer_code[4];
	char test_tracking[8];
	char lte_module[8];
	char lora_module[8];
	char lora_band[16];
	char gateway_eui[64];
	char product_key[64];
	char dev_secret[64];
	unsigned char e_label_ver;
};

/* device feature record, 64 bytes; the feature word is little-endian */
struct plinth_feature {
	char model[32];
	unsigned char word[4];
	unsigned char reserved0;
	unsigned char eth_num;
	unsigned char code6;
	unsigned char code2;
	unsigned char code7;
	unsigned char reserved1[3];
	unsigned char radio[4][5];
};

typedef char plinth_einfo_size_check[sizeof(struct plinth_einfo) == 539 ? 1 : -1];
typedef char plinth_feature_size_check[sizeof(struct plinth_feature) == 64 ? 1 : -1];

/*
 * Zeroes @e, then parses the block @buf of @len bytes into it. Lines end at
 * '\n' (which is overwritten with NUL); a last line without '\n' is ignored;
 * nothing outside buf[0..len) is read. Returns 0 when the result is valid
 * (MAC neither multicast nor all zero), -1 otherwise.
 */
int plinth_parse(struct plinth_einfo *e, char *buf, unsigned int len);

/*
 * Fallback values over whatever was parsed: @mac, model and OEM name "X",
 * serial of eighteen zeros, E_LABEL_VER 1. Other fields keep their values.
 */
void plinth_fallback(struct plinth_einfo *e, const unsigned char mac[6]);

/* builds the feature record from the model name of @e */
void plinth_build_feature(struct plinth_feature *f,
			  const struct plinth_einfo *e);

#ifdef __cplusplus
}
#endif

#endif
