// Direct creation, for code linked against the library (its own tests).
#pragma once

#include <memory>

#include "tethra/Winsock.h"

namespace tethra {

std::shared_ptr<Winsock> NewWinsock();

}  // namespace tethra
