/* libfennic: management library of the gateway firmware (C ABI, libfennic.so.1).
 *
 * UCI access, packet-forwarder configuration writers and channel planner, system and factory
 * information (through /dev/plinth), positioned file access, Base64 and AES-128.
 *
 * Every record is plain C in natural alignment; reserved bytes are spelled out so that the
 * layout is the same on every ABI (the offsets are asserted below). Fixed paths ("/proc/...",
 * "/tmp/sysstat/mpstat", "/etc/openwrt_version", "/dev/plinth") are read below the directory
 * named by the environment variable FENNIC_ROOT when it is set (ignored in set-user-ID
 * programs); UCI packages live in QW_UCI_CONFDIR (default "/etc/config"). */
#ifndef FENNIC_H
#define FENNIC_H

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#define FENNIC_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define FENNIC_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* ---------------------------------------------------------------- UCI access */

/* Result codes of the UCI functions. */
#define FENNIC_UCI_OK 0
#define FENNIC_UCI_ERR_CONTEXT 1  /* no context could be allocated */
#define FENNIC_UCI_ERR_NOTFOUND 2 /* missing argument, not found, not a plain string option */
#define FENNIC_UCI_ERR_SAVE 3     /* the package could not be written (unreadable lines, I/O) */

typedef struct fennic_uci_context fennic_uci_context;
typedef struct fennic_uci_package fennic_uci_package;
typedef struct fennic_uci_section fennic_uci_section;

/* A context owns the packages loaded through it; freeing it unloads them. Null when out of
 * memory. */
fennic_uci_context *fennic_uci_alloc_context(void);
void fennic_uci_free_context(fennic_uci_context *ctx);
/* Loads a package for reading and writing: the package's write lock is held until it is
 * unloaded, so a save never drops another writer's change (do not load the same package twice
 * in one process). A missing file gives an empty package. Null on a bad name or an unreadable
 * file. */
fennic_uci_package *fennic_uci_load(fennic_uci_context *ctx, const char *name);
/* Writes the package back (atomically). 0, or FENNIC_UCI_ERR_SAVE (a package with unreadable
 * lines is never saved, so that none is dropped). */
int fennic_uci_save(fennic_uci_context *ctx, fennic_uci_package *pkg);
/* Unloads the package and releases its lock; the package's section handles die with it. */
void fennic_uci_unload(fennic_uci_context *ctx, fennic_uci_package *pkg);
/* A section by name or "@type[index]" (negative index from the end), or null. */
fennic_uci_section *fennic_uci_find_section(fennic_uci_package *pkg, const char *name);

/* Per-section getters: 0 when the option exists as a plain string, else 2. */
int UCI_GET_INT_VAL(fennic_uci_context *ctx, fennic_uci_section *s, const char *option, int *out);
/* Copies the whole text into `out` (emptied first; no bound: prefer UCI_GET_STRING_VAL_N);
 * `len` (optional) receives its length. */
int UCI_GET_STRING_VAL(fennic_uci_context *ctx, fennic_uci_section *s, const char *option,
                       char *out, int *len);
/* Bounded form: `out` holds `size` bytes and is always NUL-terminated when size > 0; a text
 * that does not fit leaves `out` empty and gives 2. */
int UCI_GET_STRING_VAL_N(fennic_uci_context *ctx, fennic_uci_section *s, const char *option,
                         char *out, size_t size, int *len);
int UCI_GET_INT32_VAL_DEF(fennic_uci_context *ctx, fennic_uci_section *s, const char *option,
                          int32_t *out, int32_t def);
int UCI_GET_INT32_VAL(fennic_uci_context *ctx, fennic_uci_section *s, const char *option,
                      int32_t *out);
int UCI_GET_BOOL_VAL(fennic_uci_context *ctx, fennic_uci_section *s, const char *option, int *out);

/* Setters on a loaded package, in memory until fennic_uci_save. `section` is a name or
 * "@type[index]"; without an option the section's type is set (created when missing). 2 when an
 * option is given without a section, the section does not exist or a name is invalid. */
int UCI_SET_INT32_VAL(fennic_uci_context *ctx, fennic_uci_package *pkg, const char *section,
                      const char *option, int32_t value);
int UCI_SET_STRING_VAL(fennic_uci_context *ctx, fennic_uci_package *pkg, const char *section,
                       const char *option, const char *value);
/* Deletes the option of a package loaded in `ctx`, by names; always 0. */
int UCI_DELETE_OPTION(fennic_uci_context *ctx, const char *package, const char *section,
                      const char *option);

/* "package.section.option" (section: a name or "@type[index]"): a malloc'd copy of a plain
 * option's value (the caller frees it), or null. */
char *uci_get_config_option(const char *path);
/* Sets "package.section.option" (the section must exist) or, for "package.section", the
 * section's type (created when missing), then saves the package; the package lock is held from
 * load to save. 0; 1 no context; 2 missing path or value, or it does not resolve; 3 the save was
 * refused. */
int uci_set_config_option(const char *path, const char *value);

/* ------------------------------------------------ packet-forwarder configuration writers */

typedef struct fennic_gateway_conf {
    uint64_t gateway_eui;    /* "gateway_ID", "%016llX" */
    char server_address[64]; /* "server_address" */
    uint16_t serv_port_up;   /* "serv_port_up" */
    uint16_t serv_port_down; /* "serv_port_down" */
    uint32_t stat_interval;  /* "stat_interval" */
    uint8_t fwd_valid_pkt;   /* "fwd_valid_pkt" */
    uint8_t fwd_error_pkt;   /* "fwd_error_pkt" */
    uint8_t fwd_nocrc_pkt;   /* "fwd_nocrc_pkt" */
    uint8_t reserved0;
    uint32_t push_timeout_ms; /* "push_timeout_ms" */
    uint8_t fake_gps;         /* "fake_gps" */
    uint8_t reserved1[7];
    double latitude;  /* "latitude", "%f" */
    double longitude; /* "longitude", "%f" */
    int32_t altitude; /* "altitude" */
    uint8_t reserved2[4];
} fennic_gateway_conf;
FENNIC_STATIC_ASSERT(offsetof(fennic_gateway_conf, server_address) == 8, "layout");
FENNIC_STATIC_ASSERT(offsetof(fennic_gateway_conf, serv_port_up) == 72, "layout");
FENNIC_STATIC_ASSERT(offsetof(fennic_gateway_conf, stat_interval) == 76, "layout");
FENNIC_STATIC_ASSERT(offsetof(fennic_gateway_conf, fwd_valid_pkt) == 80, "layout");
FENNIC_STATIC_ASSERT(offsetof(fennic_gateway_conf, push_timeout_ms) == 84, "layout");
FENNIC_STATIC_ASSERT(offsetof(fennic_gateway_conf, fake_gps) == 88, "layout");
FENNIC_STATIC_ASSERT(offsetof(fennic_gateway_conf, latitude) == 96, "layout");
FENNIC_STATIC_ASSERT(offsetof(fennic_gateway_conf, altitude) == 112, "layout");
FENNIC_STATIC_ASSERT(sizeof(fennic_gateway_conf) == 120, "layout");

typedef struct fennic_beacon_conf {
    uint32_t beacon_period;
    uint32_t beacon_freq_hz;
    uint32_t beacon_freq_nb;
    uint32_t beacon_freq_step;
    uint32_t beacon_datarate;
    uint32_t beacon_bw_hz;
    uint8_t beacon_power;
    uint8_t beacon_infodesc;
    uint8_t reserved[2];
} fennic_beacon_conf;
FENNIC_STATIC_ASSERT(offsetof(fennic_beacon_conf, beacon_power) == 24, "layout");
FENNIC_STATIC_ASSERT(sizeof(fennic_beacon_conf) == 28, "layout");

typedef struct fennic_sx130x_radio {
    uint8_t enable;
    uint8_t reserved0[3];
    int32_t freq_hz;
    uint8_t tx_enable;
    uint8_t reserved1[3];
    uint32_t tx_freq_min;
    uint32_t tx_freq_max;
} fennic_sx130x_radio;

typedef struct fennic_sx130x_multisf {
    uint8_t enable;
    uint8_t radio;
    uint8_t reserved[2];
    int32_t if_hz;
} fennic_sx130x_multisf;

typedef struct fennic_sx130x_channel {
    uint8_t enable;
    uint8_t radio;
    uint8_t reserved[2];
    int32_t if_hz;
    uint32_t bandwidth; /* Hz */
    int32_t value;      /* LoRa standard: spreading factor; FSK: datarate in bit/s */
} fennic_sx130x_channel;

/* One concentrator: the "sx1301_<index>" section. */
typedef struct fennic_sx130x_conf {
    uint32_t reserved; /* not used by the writer */
    fennic_sx130x_radio radio[2];
    fennic_sx130x_multisf multi_sf[8];
    fennic_sx130x_channel lora_std;
    fennic_sx130x_channel fsk;
} fennic_sx130x_conf;
FENNIC_STATIC_ASSERT(sizeof(fennic_sx130x_radio) == 20, "layout");
FENNIC_STATIC_ASSERT(offsetof(fennic_sx130x_radio, freq_hz) == 4, "layout");
FENNIC_STATIC_ASSERT(offsetof(fennic_sx130x_radio, tx_freq_min) == 12, "layout");
FENNIC_STATIC_ASSERT(sizeof(fennic_sx130x_multisf) == 8, "layout");
FENNIC_STATIC_ASSERT(sizeof(fennic_sx130x_channel) == 16, "layout");
FENNIC_STATIC_ASSERT(offsetof(fennic_sx130x_conf, radio) == 4, "layout");
FENNIC_STATIC_ASSERT(offsetof(fennic_sx130x_conf, multi_sf) == 44, "layout");
FENNIC_STATIC_ASSERT(offsetof(fennic_sx130x_conf, lora_std) == 108, "layout");
FENNIC_STATIC_ASSERT(offsetof(fennic_sx130x_conf, fsk) == 124, "layout");
FENNIC_STATIC_ASSERT(sizeof(fennic_sx130x_conf) == 140, "layout");

/* Each option goes through uci_set_config_option("lora_pkt_fwd.gateway_conf.<option>"): 0, 2
 * without a record, or the first failing result (later options are not written). */
int dev_set_lora_gateway_conf(const fennic_gateway_conf *conf);
int dev_set_lora_beacon_conf(const fennic_beacon_conf *conf);
/* Writes section "sx1301_<index>" of "lora_pkt_fwd" and saves it: 0; 2 no record; 5 no such
 * section; 13 the package cannot be loaded or saved. */
int dev_set_lora_sx130x_conf(const fennic_sx130x_conf *conf, int index);
/* Plans a gateway channel plan ({"region": "EU868", "channels": [...]}) onto concentrators and
 * writes them. 0 when a plan was made (also with no usable channel), -1 when the text is not a
 * plan, else the first failing concentrator write. Diagnostics go to standard error. */
int dev_set_packet_forwarder_conf_json(const char *json);

/* ------------------------------------------------- system and factory information */

#define FENNIC_EINFO_SIZE 539
#define FENNIC_FEATURE_SIZE 64

/* The factory information block as /dev/plinth publishes it. Text fields are NUL-padded and
 * not terminated when the value fills the field. */
typedef struct fennic_einfo {
    char dev_name[16];
    char dev_oemname[16];
    char dev_serial_number[32];
    char dev_mode[32];
    uint8_t mac_address[6];
    char manufacturing_date[16];
    char vendor_name[32];
    char manu_serial_number[32];
    char clei_code[32];
    char build_info[16];
    char mac_address_count[8];
    char device_bom[32];
    char board_serial_number[32];
    char customer_code[4];
    char test_tracking_number[8];
    char lte_module[8];
    char lora_module[8];
    char lora_band[16];
    char gateway_eui[64];
    char product_key[64];
    char dev_secret[64];
    uint8_t e_label_ver;
} fennic_einfo;
FENNIC_STATIC_ASSERT(offsetof(fennic_einfo, mac_address) == 96, "layout");
FENNIC_STATIC_ASSERT(offsetof(fennic_einfo, lte_module) == 314, "layout");
FENNIC_STATIC_ASSERT(offsetof(fennic_einfo, lora_band) == 330, "layout");
FENNIC_STATIC_ASSERT(offsetof(fennic_einfo, gateway_eui) == 346, "layout");
FENNIC_STATIC_ASSERT(offsetof(fennic_einfo, dev_secret) == 474, "layout");
FENNIC_STATIC_ASSERT(sizeof(fennic_einfo) == FENNIC_EINFO_SIZE, "layout");

/* The device feature record. */
typedef struct fennic_feature {
    char model[32];
    uint8_t feature_word[4]; /* little-endian; feature code 0 */
    uint8_t reserved0;
    uint8_t eth_ports; /* feature code 1 */
    uint8_t code6;
    uint8_t code2;
    uint8_t code7;
    uint8_t reserved1[3];
    uint8_t radio[4][5]; /* parameter 4, parameter 3, parameter 5, 0, 0xFF */
} fennic_feature;
FENNIC_STATIC_ASSERT(offsetof(fennic_feature, eth_ports) == 37, "layout");
FENNIC_STATIC_ASSERT(offsetof(fennic_feature, radio) == 44, "layout");
FENNIC_STATIC_ASSERT(sizeof(fennic_feature) == FENNIC_FEATURE_SIZE, "layout");

typedef struct fennic_system_stat {
    uint32_t cpu_usage; /* percent */
    uint32_t mem_total; /* kB */
    uint32_t mem_free;  /* kB */
    uint32_t mem_usage; /* percent */
    uint32_t uptime;    /* seconds */
} fennic_system_stat;
FENNIC_STATIC_ASSERT(sizeof(fennic_system_stat) == 20, "layout");

/* Kept by the caller between calls: the rates come from the previous sample. */
typedef struct fennic_interface_stat {
    uint8_t reserved[16];
    uint32_t rx_bytes;
    uint32_t rx_packets;
    uint32_t rx_errors;
    uint32_t rx_dropped;
    uint32_t tx_bytes;
    uint32_t tx_packets;
    uint32_t tx_errors;
    uint32_t tx_dropped;
    uint32_t rx_rate;    /* bytes per second */
    uint32_t tx_rate;    /* bytes per second */
    struct timeval last; /* time of the previous sample */
} fennic_interface_stat;
FENNIC_STATIC_ASSERT(offsetof(fennic_interface_stat, rx_bytes) == 16, "layout");
FENNIC_STATIC_ASSERT(offsetof(fennic_interface_stat, tx_rate) == 52, "layout");
FENNIC_STATIC_ASSERT(offsetof(fennic_interface_stat, last) == 56, "layout");

typedef struct fennic_system_info {
    char oem_name[64];
    char serial_number[64];
    char gateway_eui[64];
    uint8_t mac[6];
    uint8_t reserved[2];
    int32_t lora_module;
    int32_t band; /* 868, 915, 433 or 470; unchanged when not recognised */
    int32_t lte;  /* 1 when an LTE modem is fitted */
} fennic_system_info;
FENNIC_STATIC_ASSERT(offsetof(fennic_system_info, mac) == 192, "layout");
FENNIC_STATIC_ASSERT(offsetof(fennic_system_info, lora_module) == 200, "layout");
FENNIC_STATIC_ASSERT(sizeof(fennic_system_info) == 212, "layout");

typedef struct fennic_country_power {
    char country[32];
    uint32_t code;
    char alpha2[4];
    uint32_t max_eirp_dbm;
    uint32_t reserved;
} fennic_country_power;
FENNIC_STATIC_ASSERT(sizeof(fennic_country_power) == 48, "layout");

/* Reads the E-Info record (539 bytes) from /dev/plinth: 0; 2 no buffer; 5 the device cannot
 * be opened (errno kept); otherwise the ioctl's result. */
int DEV_ELBL_GetElableInfo(void *buf);
/* The same for the feature record (64 bytes). */
int DEV_FC_GetFCInfo(void *buf);
/* Feature code 0 stores a uint32_t; 1, 2, 6 and 7 one uint8_t; 3, 4, 5 and negative codes
 * store nothing and give 0; above 7: 2; record unreadable: 13. */
int FC_GetDevInfo(int code, void *out);
/* Radio 0-3 (else 12), parameter 0-7 (else 2): 4, 3 and 5 store one byte, others give 5; 13
 * when the record cannot be read. */
int FC_GetRadioInfo(int radio, int param, uint8_t *out);
/* The record of a numeric country code (702), or null. */
const fennic_country_power *FC_GetEIRPInfo(uint32_t code);

/* CPU, memory and uptime: 0, or 1 when a source cannot be read or holds no usable figures
 * (the fields read so far are filled). */
int fennic_get_system_stat(fennic_system_stat *stat);
/* Counters and rates of one interface from /proc/net/dev; always 1. `last` is set only when
 * the interface was found. */
int fennic_get_interface_stat(const char *ifname, fennic_interface_stat *stat);
/* 0, or 1 when the E-Info cannot be read. */
int fennic_get_system_info(fennic_system_info *info);
/* The first word of "/etc/openwrt_version" in `buf` (at most `size` bytes with the NUL); empty
 * when the file cannot be read. */
void fennic_get_sw_ver(char *buf, size_t size);
/* The vendor name, at most `size` bytes with the NUL; returns buf. */
char *fennic_get_oem_vendor(char *buf, size_t size);

/* ------------------------------------------------- files, Base64, AES */

/* Writes `length` bytes at `offset` of a file that is replaced as a whole (zeros before the
 * offset). A regular file is replaced atomically (temporary file, fsync, rename; the mode is
 * kept), so a failure leaves the old file whole; a device node is written in place. 1 when
 * write, flush, sync and close succeeded, 0 after "failed to write", -1 when it cannot be opened
 * or positioned. Messages go to standard error. */
int writefile(const char *path, long offset, const void *data, size_t length);
/* Reads `length` bytes at `offset`; bytes past the end of the file read as 0xFF. length, or
 * -1 when it cannot be opened, positioned or read. */
int readblockfile(const char *path, long offset, void *buf, size_t length);
/* Reads text at `offset` up to a 0xFF byte or the end of the file, at most `count` bytes,
 * always NUL-terminated (`buf` holds count + 1 bytes). The number of bytes before the NUL, or
 * count + 1 when no end was met within count bytes; -1 when it cannot be opened or positioned. */
int readfile(const char *path, long offset, char *buf, size_t count);

/* Room `base64_encode` needs for `n` input bytes: the text, a newline after every 64
 * characters and at the end, and the NUL. */
#define FENNIC_BASE64_ENCODED_SIZE(n)                                                              \
    ((((size_t)(n) + 2) / 3) * 4 + ((((size_t)(n) + 2) / 3) * 4 + 63) / 64 + 1)
/* Base64 (RFC 4648, '=' padding), lines of 64 characters each ended by a newline; `out` must
 * hold FENNIC_BASE64_ENCODED_SIZE(length) bytes. The text length, or -1. */
int base64_encode(const void *data, size_t length, char *out);
/* Decodes lines of Base64 (a missing final newline is fine) into at most `length` bytes of
 * `out`, NUL-terminated when there is room. The number of bytes, or -1 (nothing stored) when an
 * argument is missing, the text does not decode completely or the data would not fit. */
int base64_decode(const char *text, size_t length, unsigned char *out);

/* AES-128 (FIPS-197) with ECB, CBC and CTR (NIST SP 800-38A). */
#define AES_BLOCKLEN 16
#define AES_KEYLEN 16
struct AES_ctx {
    uint8_t RoundKey[176];
    uint8_t Iv[16];
};
FENNIC_STATIC_ASSERT(sizeof(struct AES_ctx) == 192, "layout");

void AES_init_ctx(struct AES_ctx *ctx, const uint8_t *key);
void AES_init_ctx_iv(struct AES_ctx *ctx, const uint8_t *key, const uint8_t *iv);
void AES_ctx_set_iv(struct AES_ctx *ctx, const uint8_t *iv);
void AES_ECB_encrypt(const struct AES_ctx *ctx, uint8_t *block);
void AES_ECB_decrypt(const struct AES_ctx *ctx, uint8_t *block);
/* CBC in place over the whole 16-byte blocks; the last length % 16 bytes are left alone. The
 * chaining value continues across calls. */
void AES_CBC_encrypt_buffer(struct AES_ctx *ctx, uint8_t *buf, size_t length);
void AES_CBC_decrypt_buffer(struct AES_ctx *ctx, uint8_t *buf, size_t length);
/* CTR in place; each call starts a fresh keystream block from the counter (big-endian). */
void AES_CTR_xcrypt_buffer(struct AES_ctx *ctx, uint8_t *buf, size_t length);

/* The library's key material (set when the library is built). */
extern const uint8_t key[16];
extern const uint8_t iv[16];
/* CBC with `key` and `iv` from a fresh context, in place; whole blocks only (as above). */
void encrypt_buffers(uint8_t *buf, size_t length);
void decrypt_buffers(uint8_t *buf, size_t length);

#ifdef __cplusplus
}
#endif

#endif /* FENNIC_H */
