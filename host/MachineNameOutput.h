// The stream into which the host writes the song's machine names.
#pragma once

#include "host/HostEdge.h"
#include "host/MachineInterface.h"

#include <string>
#include <vector>

namespace Tamsic {

// Each Write appends one name, read up to its terminating zero; the size the
// host passes is not used. The list belongs to the caller.
class MachineNameOutput : public CMachineDataOutput {
public:
    explicit MachineNameOutput(std::vector<std::string>& names) : names_(&names) {}

    // [host, during GetMachineNames on the caller's thread] One machine name.
    void HOSTCALL Write(void* data, int) override {
        AtHostEdge("GetMachineNames", [&] { names_->emplace_back(data ? static_cast<const char*>(data) : ""); });
    }

private:
    std::vector<std::string>* names_;
};

}  // namespace Tamsic
