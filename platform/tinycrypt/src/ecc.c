/* The curve and the random callback. */
#include "tinycrypt/ecc.h"

/* Keeps the random callback, null until uECC_set_rng stores one, and reads the key sizes off the
   curve's byte count. */
static uECC_RNG_Function g_rng_function = 0;

void uECC_set_rng(uECC_RNG_Function rng_function) {
    g_rng_function = rng_function;
}

uECC_RNG_Function uECC_get_rng(void) {
    return g_rng_function;
}

int uECC_curve_private_key_size(uECC_Curve curve) {
    return curve->num_bytes;
}

int uECC_curve_public_key_size(uECC_Curve curve) {
    return 2 * curve->num_bytes;
}
