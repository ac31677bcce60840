/* Typed accessors of the table-held attributes the application and the cluster servers use.
 * Each reads or writes through the attribute store (emberAfReadAttribute and
 * emberAfWriteAttribute) and returns its status; the Matter stack lock is required. */
#pragma once

#include <stdint.h>

#include "app-common/zap-generated/cluster-ids.h"
#include "app/data-model/Nullable.h"
#include "app/util/attribute-storage.h"

namespace chip {
namespace app {
namespace Clusters {

namespace OnOff {
namespace Attributes {
namespace OnOff {
Status Get(EndpointId endpoint, bool* value);
Status Set(EndpointId endpoint, bool value);
}  // namespace OnOff
namespace GlobalSceneControl {
Status Get(EndpointId endpoint, bool* value);
Status Set(EndpointId endpoint, bool value);
}  // namespace GlobalSceneControl
namespace OnTime {
Status Get(EndpointId endpoint, uint16_t* value);
Status Set(EndpointId endpoint, uint16_t value);
}  // namespace OnTime
namespace OffWaitTime {
Status Get(EndpointId endpoint, uint16_t* value);
Status Set(EndpointId endpoint, uint16_t value);
}  // namespace OffWaitTime
namespace StartUpOnOff {
Status Get(EndpointId endpoint, DataModel::Nullable<StartUpOnOffEnum>& value);
/* ConstraintError for a value outside the attribute's range. */
Status Set(EndpointId endpoint, StartUpOnOffEnum value);
Status Set(EndpointId endpoint, const DataModel::Nullable<StartUpOnOffEnum>& value);
Status SetNull(EndpointId endpoint);
}  // namespace StartUpOnOff
}  // namespace Attributes
}  // namespace OnOff

namespace Identify {
namespace Attributes {
namespace IdentifyTime {
Status Get(EndpointId endpoint, uint16_t* value);
Status Set(EndpointId endpoint, uint16_t value);
}  // namespace IdentifyTime
namespace IdentifyType {
Status Get(EndpointId endpoint, IdentifyTypeEnum* value);
Status Set(EndpointId endpoint, IdentifyTypeEnum value);
}  // namespace IdentifyType
}  // namespace Attributes
}  // namespace Identify

namespace BasicInformation {
namespace Attributes {
namespace NodeLabel {
/* Copies the label (without terminator) and shortens `value` to its length. */
Status Get(EndpointId endpoint, MutableCharSpan& value);
Status Set(EndpointId endpoint, CharSpan value);
}  // namespace NodeLabel
namespace LocalConfigDisabled {
Status Get(EndpointId endpoint, bool* value);
Status Set(EndpointId endpoint, bool value);
}  // namespace LocalConfigDisabled
}  // namespace Attributes
}  // namespace BasicInformation

namespace GeneralCommissioning {
namespace Attributes {
namespace Breadcrumb {
Status Get(EndpointId endpoint, uint64_t* value);
Status Set(EndpointId endpoint, uint64_t value);
}  // namespace Breadcrumb
}  // namespace Attributes
}  // namespace GeneralCommissioning

}  // namespace Clusters
}  // namespace app
}  // namespace chip
