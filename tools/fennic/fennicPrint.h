// Text forms of the factory records printed by the fennic tool.
#pragma once

#include "libfennic/fennic.h"

#include <cstdio>

// The E-Info block as KEY=value lines in the block's key names; PRODUCT_KEY and DEV_SECRET are
// masked unless `showSecrets`.
void fennicPrintFactory(const fennic_einfo *e, bool showSecrets, FILE *out);
// The feature record as KEY=value lines.
void fennicPrintFeatures(const fennic_feature *f, FILE *out);
