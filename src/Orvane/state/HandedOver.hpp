// A flow that a flow made before it calls: the reference is handed over once,
// when every flow is made, and reaching it earlier is a fault of the wiring.
#pragma once

#include <stdexcept>

namespace Orvane {

template <class Flow>
class HandedOver {
 public:
  void set(Flow& flow) { flow_ = &flow; }
  // Throws std::logic_error before the flow was handed over.
  Flow& get() const {
    if (!flow_) throw std::logic_error("a flow was reached before it was handed over");
    return *flow_;
  }

 private:
  Flow* flow_ = nullptr;
};

}  // namespace Orvane
