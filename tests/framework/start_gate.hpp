#pragma once
// The framework tests' gate: the start task or a command says when it has reached it.

#include "headless/gate.hpp"

namespace vantrel::framework {

using StartGate = test_support::Gate;

}  // namespace vantrel::framework
