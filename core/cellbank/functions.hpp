// The functions of korvane.core.cellbank.
#pragma once

#include "core/frame/function.hpp"

namespace cellbank {

extern const frame::Signature cellbank_path;
extern const frame::Signature temp_cellbank_path;

}  // namespace cellbank
