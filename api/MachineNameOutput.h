// The stream into which the host writes the song's machine names.
#pragma once

#include "machine/Vexor.h"

#include <string>
#include <vector>

namespace Tamsic {

// Each Write appends one name, read up to its terminating zero; the size the
// host passes is not used. The list belongs to the caller.
class Vexor::MachineNameOutput : public CMachineDataOutput {
public:
    explicit MachineNameOutput(std::vector<std::string>& names) : names_(&names) {}

    // [host, during GetMachineNames on the caller's thread] One machine name.
    void HOSTCALL Write(void* data, int size) override;

private:
    std::vector<std::string>* names_;
};

}  // namespace Tamsic
