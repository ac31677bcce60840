/* What the operating-system layer offers its tests beyond lwIP's face: dropping the
 * protection mutex that sys_init creates for the firmware's life, so that a test's run ends
 * with the heap at its figure. The firmware never calls it. */
#pragma once

#include "kelo/core/base.h"

KELO_EXTERN_C_BEGIN

void sys_arch_testing_deinit(void);

KELO_EXTERN_C_END
