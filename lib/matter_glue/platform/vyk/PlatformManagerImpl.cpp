/*
 * Brings the Matter stack up and down on this device and supplies its random numbers.
 * _InitChipStack prepares storage, clock and random sources before it enters the generic start-up.
 * From then on a TinyCrypt request passes through TinyCryptRandom, which holds rngMutexHandle
 * while it draws from the stack's generator.
 */
#include "PlatformManagerImpl.h"

#include "DiagnosticDataProviderImpl.h"
#include "GenericPlatformManagerImpl_Kelo_i.h"
#include "KeyValueStoreManagerImpl.h"
#include "SystemTimeSupport.h"
#include "crypto/RandUtils.h"
#include "kelo_hal/kelo_hal_random.h"
#include "platform/ConnectivityManager.h"
#include "tinycrypt/ecc.h"

namespace chip {
namespace DeviceLayer {

PlatformManagerImpl PlatformManagerImpl::sInstance;

PlatformManager& PlatformMgr() {
    return PlatformManagerImpl::sInstance;
}

namespace {

// The hardware random source, as the stack's entropy.
int HardwareEntropy(void*, uint8_t* output, size_t len, size_t* olen) {
    kelo_hal_random_fill_buf(output, len);
    if(olen) *olen = len;
    return 0;
}

// TinyCrypt's random callback: bytes from the stack's random source, one caller at a time.
int TinyCryptRandom(uint8_t* dest, unsigned int size) {
    KeloMutex* mutex = PlatformMgrImpl().rngMutexHandle;
    kelo_check(kelo_mutex_acquire(mutex, KeloWaitForever) == KeloStatusOk);
    CHIP_ERROR err = Crypto::DRBG_get_bytes(dest, size);
    kelo_check(kelo_mutex_release(mutex) == KeloStatusOk);
    // TinyCrypt reads 0 as failure and any other value as success.
    return err.IsSuccess() ? static_cast<int>(size) : 0;
}

}  // namespace

CHIP_ERROR PlatformManagerImpl::_InitChipStack() {
    ReturnErrorOnFailure(PersistedStorage::KeyValueStoreMgrImpl().Init());
    ReturnErrorOnFailure(System::Clock::InitClock_RealTime());
    // The mutex has to exist before uECC_set_rng, because the callback acquires it. The null test
    // keeps the same mutex when the stack is started again.
    if(rngMutexHandle == nullptr) rngMutexHandle = kelo_mutex_alloc(KeloMutexTypeNormal);
    ReturnErrorOnFailure(Crypto::add_entropy_source(HardwareEntropy, nullptr, 16));
    uECC_set_rng(TinyCryptRandom);
    SetDiagnosticDataProvider(&DiagnosticDataProviderImpl::GetDefaultInstance());
    return GenericPlatformManagerImpl_Kelo<PlatformManagerImpl>::_InitChipStack();
}

// Connectivity goes down first, while the generic part is still running.
void PlatformManagerImpl::_Shutdown() {
    ConnectivityMgr().Shutdown();
    GenericPlatformManagerImpl_Kelo<PlatformManagerImpl>::_Shutdown();
}

}  // namespace DeviceLayer
}  // namespace chip
