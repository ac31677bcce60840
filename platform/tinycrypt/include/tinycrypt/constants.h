/* Results of the TinyCrypt calls. */
#pragma once

#define TC_CRYPTO_SUCCESS 1
#define TC_CRYPTO_FAIL 0
