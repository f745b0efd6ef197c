// SPDX-License-Identifier: GPL-2.0
/*
 * E-Info parser of plinth: key table, line scan, MAC and E_LABEL_VER
 * conversion, validation, fallback values and the feature record.
 *
 * No includes on purpose: this file is built into the kernel module and into
 * the user-space test and fuzz programs unchanged. Every access stays inside
 * the buffer it was given; NUL and 0xFF are ordinary bytes of a line.
 */
#include "plinth_parse.h"

#define FIELD(name) __builtin_offsetof(struct plinth_einfo, name), \
	sizeof(((struct plinth_einfo *)0)->name)

enum plinth_kind { KIND_TEXT, KIND_MAC, KIND_BYTE };

struct plinth_field {
	unsigned short offset;
	unsigned short size;
	enum plinth_kind kind;
};

#define PLINTH_KEYS 22

/* matched in this order; the first key that prefixes a line wins */
static const char plinth_keys[PLINTH_KEYS][24] = {
	"DEV_NAME=",
	"DEV_OEMNAME=",
	"DEV_MODE=",
	"DEV_SERIAL_NUMBER=",
	"MAC_ADDRESS=",
	"MANUFACTURING_DATE=",
	"VENDOR_NAME=",
	"MANU_SERIAL_NUMBER=",
	"CLEI_CODE=",
	"BUILD_INFO=",
	"MAC_ADDRESS_COUNT=",
	"DEVICE_BOM=",
	"BOARD_SERIAL_NUMBER=",
	"CUSTOMER_CODE=",
	"TEST_TRACKING_NUMBER=",
	"LTE_MODULE=",
	"LORA_MODULE=",
	"LORA_BAND=",
	"GATEWAY_EUI=",
	"PRODUCT_KEY=",
	"DEV_SECRET=",
	"E_LABEL_VER=",
};

static const struct plinth_field plinth_fields[PLINTH_KEYS] = {
	{ FIELD(dev_name), KIND_TEXT },
	{ FIELD(dev_oemname), KIND_TEXT },
	{ FIELD(dev_mode), KIND_TEXT },
	{ FIELD(serial), KIND_TEXT },
	{ FIELD(mac), KIND_MAC },
	{ FIELD(manu_date), KIND_TEXT },
	{ FIELD(vendor_name), KIND_TEXT },
	{ FIELD(manu_serial), KIND_TEXT },
	{ FIELD(clei_code), KIND_TEXT },
	{ FIELD(build_info), KIND_TEXT },
	{ FIELD(mac_count), KIND_TEXT },
	{ FIELD(device_bom), KIND_TEXT },
	{ FIELD(board_serial), KIND_TEXT },
	{ FIELD(customer_code), KIND_TEXT },
	{ FIELD(test_tracking), KIND_TEXT },
	{ FIELD(lte_module), KIND_TEXT },
	{ FIELD(lora_module), KIND_TEXT },
	{ FIELD(lora_band), KIND_TEXT },
	{ FIELD(gateway_eui), KIND_TEXT },
	{ FIELD(product_key), KIND_TEXT },
	{ FIELD(dev_secret), KIND_TEXT },
	{ FIELD(e_label_ver), KIND_BYTE },
};

/* the one built-in product: offsets 0 to 43 of the feature record */
static const struct {
	char model[32];
	unsigned char word;
	unsigned char eth_num;
	unsigned char code6;
	unsigned char code2;
	unsigned char code7;
} plinth_product = { "HXR-TQ-37", 1, 1, 1, 0, 1 };

static void fill(void *dst, unsigned char byte, unsigned int n)
{
	unsigned char *d = dst;

	while (n--)
		*d++ = byte;
}

static unsigned int text_len(const char *s, unsigned int max)
{
	unsigned int n = 0;

	while (n < max && s[n])
		n++;
	return n;
}

static int hex_value(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

/* the value runs from v to end; a NUL inside ends it as it ends a C string */
static void store_value(struct plinth_einfo *e, const struct plinth_field *f,
			const char *v, const char *end)
{
	unsigned char *dst = (unsigned char *)e + f->offset;
	unsigned int n = text_len(v, end - v);
	unsigned int i, digits = 0, filled = 0;
	unsigned char byte = 0;
	int h;

	switch (f->kind) {
	case KIND_TEXT:
		if (n > f->size)
			n = f->size;
		fill(dst, 0, f->size);
		for (i = 0; i < n; i++)
			dst[i] = v[i];
		break;
	case KIND_MAC:
		/* hex digits only: "00:11:22:33:44:55", "00-11-...", "001122334455" */
		for (i = 0; i < n && filled < 6; i++) {
			h = hex_value(v[i]);
			if (h < 0)
				continue;
			if (digits++ & 1)
				dst[filled++] = (unsigned char)(byte << 4 | h);
			else
				byte = (unsigned char)h;
		}
		break;
	case KIND_BYTE:
		/* decimal, kept modulo 256 like a wider number cut to one byte */
		for (i = 0; i < n && v[i] >= '0' && v[i] <= '9'; i++)
			byte = (unsigned char)(byte * 10 + (v[i] - '0'));
		*dst = byte;
		break;
	}
}

static void parse_line(struct plinth_einfo *e, const char *line,
		       const char *end)
{
	unsigned int len = end - line;
	unsigned int k, klen;
	const char *v;

	for (k = 0; k < PLINTH_KEYS; k++) {
		klen = text_len(plinth_keys[k], sizeof(plinth_keys[k]));
		if (len < klen)
			continue;
		for (v = line; v < line + klen; v++)
			if (*v != plinth_keys[k][v - line])
				break;
		if (v < line + klen)
			continue;
		while (v < end && *v == '"')
			v++;
		while (end > v && end[-1] == '"')
			end--;
		store_value(e, &plinth_fields[k], v, end);
		return;
	}
}

int plinth_parse(struct plinth_einfo *e, char *buf, unsigned int len)
{
	char *line = buf;
	unsigned int i;

	fill(e, 0, sizeof(*e));
	/* indices, not buf + len: an empty block may come without a buffer */
	for (i = 0; buf && i < len; i++) {
		if (buf[i] != '\n')
			continue;
		buf[i] = '\0';
		parse_line(e, line, buf + i);
		line = buf + i + 1;
	}

	if (e->mac[0] & 0x01)
		return -1;
	for (i = 0; i < sizeof(e->mac); i++)
		if (e->mac[i])
			return 0;
	return -1;
}

void plinth_fallback(struct plinth_einfo *e, const unsigned char mac[6])
{
	unsigned int i;

	for (i = 0; i < sizeof(e->mac); i++)
		e->mac[i] = mac[i];
	fill(e->dev_name, 0, sizeof(e->dev_name));
	e->dev_name[0] = 'X';
	fill(e->dev_oemname, 0, sizeof(e->dev_oemname));
	e->dev_oemname[0] = 'X';
	fill(e->serial, 0, sizeof(e->serial));
	fill(e->serial, '0', 18);
	e->e_label_ver = 1;
}

void plinth_build_feature(struct plinth_feature *f,
			  const struct plinth_einfo *e)
{
	unsigned int r, n;

	fill(f, 0, sizeof(*f));
	for (r = 0; r < 4; r++) {
		f->radio[r][0] = 20;
		f->radio[r][1] = 20;
		f->radio[r][2] = 0;
		f->radio[r][3] = 0;
		f->radio[r][4] = 0xFF;
	}

	/* the product name must prefix the model name: "HXR-TQ-37-X" matches */
	n = text_len(plinth_product.model, sizeof(plinth_product.model));
	if (n > sizeof(e->dev_name))
		return;
	for (r = 0; r < n; r++)
		if (e->dev_name[r] != plinth_product.model[r])
			return;
	for (r = 0; r < n; r++)
		f->model[r] = plinth_product.model[r];
	f->word[0] = plinth_product.word;
	f->eth_num = plinth_product.eth_num;
	f->code6 = plinth_product.code6;
	f->code2 = plinth_product.code2;
	f->code7 = plinth_product.code7;
}
