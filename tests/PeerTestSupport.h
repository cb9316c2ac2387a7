// Fixtures shared by the peer controller tests: a song of the stand-in host
// with instances that own controllers, and owners that record what they hear.
#pragma once

#include "hostsim/StandInHost.h"
#include "hostsim/Streams.h"
#include "peer/PeerCtrl.h"
#include "tests/gtest.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace peertest {

// Records the flags of every change it is told of.
class RecordingOwner : public CPeerOwner {
public:
    void OnPeerCtrlChanged(CPeerCtrlX* ctrl) override { heard.push_back({ctrl, ctrl->GetFlags()}); }
    void OnPeerCtrlNotice(CPeerCtrlX*, const std::string& text) override { notices.push_back(text); }
    std::vector<std::string> notices;
    struct Heard {
        CPeerCtrlX* ctrl;
        int flags;
    };
    std::vector<Heard> heard;
};

// A machine instance as far as controllers see it: a host callback object.
struct OwningMachine : CMachineInterface {
    void* HOSTCALL DeletingDestructor(unsigned) override { return this; }
};

// One Vexor-like instance in the song: its host, its machine and owner.
struct Instance {
    Instance(hostsim::Song& song, hostsim::StandInMachine* self) : host(song, self) { machine.pCB = &host; }
    std::unique_ptr<CPeerCtrlX> NewController(const char* name = "Unnamed") {
        auto ctrl = std::make_unique<CPeerCtrlX>(host.self->handle(), &machine, &owner);
        ctrl->SetName(name);
        ctrl->RegisterMachineEvents();
        return ctrl;
    }
    hostsim::StandInHost host;
    OwningMachine machine;
    RecordingOwner owner;
};

// The default song with one instance and the two machines it binds to.
class SongWithOneInstance : public testing::Test {
protected:
    std::unique_ptr<hostsim::Song> song = hostsim::DefaultSong(nullptr);
    hostsim::StandInMachine* synth = song->Find("Synth");
    hostsim::StandInMachine* delay = song->Find("Delay");
    Instance vexor{*song, song->Find("Vexor")};
};

// A record's name field: the name's bytes and a 0.
inline void AppendName(std::vector<uint8_t>& to, const std::string& name) {
    hostsim::AppendBytes(to, name.data(), name.size());
    to.push_back(0);
}

}  // namespace peertest
