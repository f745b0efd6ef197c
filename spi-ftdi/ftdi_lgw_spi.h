/*
 * concentrator-spi-ftdi: SPI access of a LoRa concentrator behind an FTDI
 * USB bridge (FT2232H, interface A, MPSSE), for a concentrator driver.
 *
 * Every function returns 0 on success and -1 on failure, and prints nothing.
 * Mux mode 1 puts the mux target before the address byte; any other value is
 * direct mode and the target is ignored.
 */
#ifndef FTDI_LGW_SPI_H
#define FTDI_LGW_SPI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Opens the index-th bridge (0x0403:0x6010), sets SPI mode 0 at 6 MHz and
 * pulses the reset line (GPIOL1). On failure errno is ENODEV when there is no
 * such bridge and EACCES when its USB node may not be opened.
 */
int ftdi_lgw_spi_open(void **spi_target_ptr, int index);
int ftdi_lgw_spi_close(void *spi_target);

int ftdi_lgw_spi_w(void *spi_target, uint8_t spi_mux_mode, uint8_t spi_mux_target, uint8_t address,
                   uint8_t data);
int ftdi_lgw_spi_r(void *spi_target, uint8_t spi_mux_mode, uint8_t spi_mux_target, uint8_t address,
                   uint8_t *data);

/* bursts from @address on, in bus transfers of at most 1024 bytes; CS stays low throughout */
int ftdi_lgw_spi_wb(void *spi_target, uint8_t spi_mux_mode, uint8_t spi_mux_target, uint8_t address,
                    const uint8_t *data, uint16_t size);
int ftdi_lgw_spi_rb(void *spi_target, uint8_t spi_mux_mode, uint8_t spi_mux_target, uint8_t address,
                    uint8_t *data, uint16_t size);

#ifdef __cplusplus
}
#endif

#endif
