// What the root state asks of Quick Ask without knowing its controller:
// whether it is loading its model or answering, so that memory relief keeps
// every loaded model meanwhile.
#pragma once

namespace Orvane {

class QuickAskActivity {
 public:
  virtual ~QuickAskActivity() = default;
  virtual bool isBusy() const = 0;
};

}  // namespace Orvane
