/* The system layer instance of the device: the platform layer defines it (LayerImplKelo). */
#pragma once

#include "system/SystemLayer.h"

namespace chip {
namespace DeviceLayer {

System::Layer& SystemLayer();

}  // namespace DeviceLayer
}  // namespace chip
