/* A simulated Matter controller for tests: each call does what a controller's action does to
 * the device, as the protocol layer will report it, and takes the Matter stack lock around it,
 * so call it from any thread but the Matter thread. Events it posts are dispatched by the
 * Matter loop afterwards (run the loop, or let virtual time pass).
 *
 *   SimulatedController::EstablishPase();          // kSecureSessionEstablished, PASE
 *   SimulatedController::ArmFailSafe(60);
 *   SimulatedController::ExpireFailSafe();         // kFailSafeTimerExpired, rollback
 *   SimulatedController::CompleteCommissioning(fabric);  // fabric added, kCommissioningComplete
 *   SimulatedController::RemoveFabric(index);      // fabric-table delegates told
 *   SimulatedController::Invoke({1, OnOff::Id, OnOff::Commands::Toggle::Id}, Privilege::kOperate);
 */
#pragma once

#include <stdint.h>

#include <vector>

#include "access/Privilege.h"
#include "app/ConcreteAttributePath.h"
#include "app/InteractionModel.h"
#include "credentials/FabricTable.h"
#include "lib/core/CHIPError.h"

namespace chip {
namespace Testing {
namespace SimulatedController {

using Protocols::InteractionModel::Status;

/* A PASE session on the open commissioning window; CHIP_ERROR_INCORRECT_STATE when none is
 * open. */
CHIP_ERROR EstablishPase();
/* Arms the fail-safe (General Commissioning ArmFailSafe) for `seconds`. */
CHIP_ERROR ArmFailSafe(uint16_t seconds);
/* The fail-safe runs out now. */
CHIP_ERROR ExpireFailSafe();
/* AddNOC and CommissioningComplete: adds `fabric`, disarms the fail-safe, closes the window,
 * posts kCommissioningComplete. `outIndex` (optional) receives the new fabric's index. */
CHIP_ERROR CompleteCommissioning(const FabricDescriptor& fabric, FabricIndex* outIndex = nullptr);
/* Operational Credentials RemoveFabric. */
CHIP_ERROR RemoveFabric(FabricIndex index);

/* Interaction-model actions with the subject holding `privilege` (on fabric `fabric`). */
Status Read(const app::ConcreteAttributePath& path, Access::Privilege privilege, std::vector<uint8_t>& value,
            FabricIndex fabric = 1);
Status Write(const app::ConcreteAttributePath& path, Access::Privilege privilege, const std::vector<uint8_t>& value,
             FabricIndex fabric = 1);
Status Invoke(const app::ConcreteCommandPath& path, Access::Privilege privilege,
              const std::vector<uint8_t>& payload = {}, FabricIndex fabric = 1);

}  // namespace SimulatedController
}  // namespace Testing
}  // namespace chip
