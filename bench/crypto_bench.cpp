// bench-deps: kelo_hal_crypto nvm_fixture nvm si91x_nwp sim_board kelo_core_testing kelo_core
/* Key storage's neighbours at work, on the simulated CPU in virtual time (the figures are
 * wall-clock costs of the simulator's stand-ins, not of the device):
 * - P256Sign: ECDSA P-256 signatures with SHA-256 of a 256-byte message on the crypto engine,
 *   per wall second, and the firmware heap a signature takes at its peak (bytes and share of
 *   the whole heap);
 * - NvmWrites: 64-byte records written to 32 keys in turn through the NVM service, per wall
 *   second, with the flash writes they take (appends and repacks). */
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "kelo/core/memmgr.h"
#include "kelo/core/record.h"
#include "kelo_hal/kelo_hal_crypto.h"
#include "kelo_test.h"
#include "nvm.h"
#include "nvm_fixture.h"
#include "psa/crypto.h"
#include "si91x_nwp.h"
#include "sim_board.h"

namespace {

using Clock = std::chrono::steady_clock;

void P256Sign(benchmark::State& state) {
    const int kSignatures = 300;
    for(auto _ : state) {
        double wall_s = 0;
        size_t peak = 0, total = 0;
        bool ok = true;
        sim_board::reset_settings();
        kelo_test::run_firmware([&] {
            si91x_nwp_set_running(true);
            KeloHalCryptoKey* key = nullptr;
            ok = kelo_hal_crypto_gen_random_key(&key, KeloHalCryptoKeyTypeEcdsaPriv256) == KeloHalCryptoStatusOk;
            if(!ok) return;
            KeloHalCryptoEcdsaSign* sign = nullptr;
            kelo_hal_crypto_ecdsa_sign_init(&sign, KeloHalCryptoEcdsaModeSha256, key);
            std::vector<uint8_t> message(256, 0x42);
            uint8_t signature[KELO_HAL_CRYPTO_ECDSA_SIGNATURE_MAX];
            size_t free_before = memmgr_get_free_heap();
            size_t length = sizeof(signature);
            ok = kelo_hal_crypto_ecdsa_sign(sign, message.data(), message.size(), signature, &length) ==
                 KeloHalCryptoStatusOk;
            size_t lowest = memmgr_get_minimum_free_heap();
            peak = free_before > lowest ? free_before - lowest : 0;
            total = memmgr_get_total_heap();
            Clock::time_point start = Clock::now();
            for(int i = 0; i < kSignatures && ok; i++) {
                message[0] = (uint8_t)i;
                length = sizeof(signature);
                ok = kelo_hal_crypto_ecdsa_sign(sign, message.data(), message.size(), signature, &length) ==
                     KeloHalCryptoStatusOk;
            }
            wall_s = std::chrono::duration<double>(Clock::now() - start).count();
            kelo_hal_crypto_ecdsa_sign_deinit(sign);
            kelo_hal_crypto_key_free(key);
            si91x_nwp_set_running(false);
        });
        if(!ok) {
            state.SkipWithError("signing failed");
            return;
        }
        state.counters["signatures_per_s"] = kSignatures / wall_s;
        state.counters["heap_peak_bytes"] = (double)peak;
        state.counters["heap_peak_share"] = total ? (double)peak / (double)total : 0;
    }
}
BENCHMARK(P256Sign)->Iterations(1)->Unit(benchmark::kMillisecond);

void NvmWrites(benchmark::State& state) {
    const int kWrites = 4000;
    for(auto _ : state) {
        double wall_s = 0;
        uint32_t flash_writes = 0;
        bool ok = true;
        sim_board::reset_settings();
        nvm_fixture::with_nvm([&] {
            Nvm* nvm = (Nvm*)kelo_record_open(RECORD_NVM);
            std::vector<uint8_t> record(64, 0x17);
            sim_board::cut_power_after(0);
            Clock::time_point start = Clock::now();
            for(int i = 0; i < kWrites && ok; i++) {
                record[0] = (uint8_t)i;
                ok = nvm_write(nvm, 0x20000 + (uint32_t)(i % 32), record.data(), record.size());
            }
            wall_s = std::chrono::duration<double>(Clock::now() - start).count();
            flash_writes = sim_board::flash_writes();
            kelo_record_close(RECORD_NVM);
        });
        if(!ok) {
            state.SkipWithError("a write failed");
            return;
        }
        state.counters["records_per_s"] = kWrites / wall_s;
        state.counters["flash_writes_per_s"] = flash_writes / wall_s;
        state.counters["flash_writes_per_record"] = (double)flash_writes / kWrites;
    }
}
BENCHMARK(NvmWrites)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
