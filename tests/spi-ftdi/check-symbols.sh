#!/bin/sh
# The SPI transport library defines exactly the six ftdi_lgw_spi_* global symbols.
#   check-symbols.sh LIBRARY
set -eu
want="ftdi_lgw_spi_close ftdi_lgw_spi_open ftdi_lgw_spi_r ftdi_lgw_spi_rb ftdi_lgw_spi_w ftdi_lgw_spi_wb"
got=$(nm -g --defined-only "$1" | awk 'NF == 3 { print $3 }' | sort | tr '\n' ' ' | sed 's/ $//')
if [ "$got" != "$want" ]; then
    echo "global symbols of $1: $got"
    echo "expected: $want"
    exit 1
fi
echo "global symbols: $got"
