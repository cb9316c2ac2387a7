// An instance of the machine run in-process against the stand-in host, for
// tests of scripts, dispatch and song data.
#pragma once

#include "hostsim/StandInHost.h"
#include "hostsim/Streams.h"
#include "machine/Vexor.h"
#include "tests/WaitUntil.h"
#include "tests/gtest.h"
#include "ui/MachineWindows.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class ScriptedMachine : public ::testing::Test {
public:
    static void SetUpTestSuite() { Tamsic::OnProcessAttach("C:\\Gear\\Vexor.dll"); }

    void SetUp() override {
        song = hostsim::DefaultSong(&Tamsic::Vexor::info);
        song->log = nullptr;
        // Questions are the business of their own tests.
        Tamsic::g_askBeforeRunning = false;
        Tamsic::g_scriptsAllowed = true;
    }
    void TearDown() override {
        while (!machines_.empty()) Destroy(machines_.back().machine);
    }

    // A new instance behind the song's "Vexor" (or another name added to the
    // song), initialised with `data` (null: a new machine); `beforeInit` runs
    // between construction and Init.
    Tamsic::Vexor* Create(const std::vector<uint8_t>* data = nullptr, const char* name = "Vexor",
                          const std::function<void(Tamsic::Vexor*)>& beforeInit = nullptr) {
        Tamsic::Vexor* machine = Construct(name);
        if (beforeInit) beforeInit(machine);
        if (data) {
            hostsim::InputStream in(*data);
            machine->Init(&in);
        } else {
            machine->Init(nullptr);
        }
        return machine;
    }

    // A new instance behind the song's machine `name`, not initialised yet.
    Tamsic::Vexor* Construct(const char* name = "Vexor") {
        hostsim::StandInMachine* self = song->Find(name);
        if (!self) self = song->Insert(name, Tamsic::Vexor::info);
        auto host = std::make_unique<hostsim::StandInHost>(*song, self);
        auto* machine = new Tamsic::Vexor(Tamsic::MakeMachineWindows);
        machine->pCB = host.get();
        machine->pMasterInfo = &song->master;
        self->instance = machine;
        machines_.push_back({machine, std::move(host)});
        return machine;
    }

    // A new instance whose script has been loaded by its first two ticks.
    Tamsic::Vexor* Start(const std::string& script) {
        Tamsic::Vexor* machine = Create();
        machine->SetScriptText(script);
        Tick(machine);
        Tick(machine);
        Console(machine);
        return machine;
    }

    // The song saved and loaded again: `machine` is saved and destroyed, and a
    // new instance made from its data runs the script its first two ticks load.
    Tamsic::Vexor* Reload(Tamsic::Vexor* machine) {
        const std::vector<uint8_t> saved = Save(machine);
        Destroy(machine);
        Tamsic::g_askBeforeRunning = false;  // asked again after a destruction
        Tamsic::Vexor* loaded = Create(&saved);
        Tick(loaded);
        Tick(loaded);
        return loaded;
    }

    void Destroy(Tamsic::Vexor* machine) {
        for (auto it = machines_.begin(); it != machines_.end(); ++it) {
            if (it->machine != machine) continue;
            for (auto& m : song->machines)
                if (m.instance == machine) m.instance = nullptr;
            machine->DeletingDestructor(1);
            machines_.erase(it);
            return;
        }
    }

    // One host tick: the stand-in machines first, then the instance; then
    // this thread, the windows' thread, handles what the tick posted to the
    // console (the load gate's question and load, the texts).
    void Tick(Tamsic::Vexor* machine) {
        song->TickMachines();
        machine->Tick();
        MSG msg;
        while (PeekMessageA(&msg, machine->ConsoleWindow(), 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    }

    // One tick as a host works it: the tick, then its samples in blocks of
    // MAX_BUFFER_LENGTH, each with its place in the tick; `afterBlock` gets
    // each block's start once its Work has returned.
    template <class AfterBlock>
    void TickInBlocks(Tamsic::Vexor* machine, AfterBlock afterBlock) {
        Tick(machine);
        const int samplesPerTick = song->master.SamplesPerTick;
        for (int at = 0; at < samplesPerTick; at += MAX_BUFFER_LENGTH) {
            song->master.PosInTick = at;
            machine->Work(nullptr, std::min(MAX_BUFFER_LENGTH, samplesPerTick - at), WM_NOIO);
            afterBlock(at);
        }
        song->master.PosInTick = 0;
    }

    // Everything the instance has printed since the last call: what its
    // console pane shows (emptied here), then what still waits in the queue.
    static std::string Console(Tamsic::Vexor* machine) {
        std::string text;
        Tamsic::ConsoleView& view = ConsoleOf(*machine);
        for (char c : view.OutputText())
            if (c != '\r') text += c;
        view.SetOutputText("");
        for (std::string t = machine->Console().PopText(); !t.empty(); t = machine->Console().PopText()) text += t;
        return text;
    }

    // Runs console lines and returns what they and one tick printed; lines
    // that come before a command line run before the tick.
    std::string RunLines(Tamsic::Vexor* machine, std::initializer_list<const char*> lines) {
        for (const char* line : lines) machine->Console().QueueInput(line);
        if (SettleConsole(machine) == 0) Tick(machine);
        return Console(machine);
    }

    // Waits until the console thread has run every typed line and completion
    // that waits for it; a command line waiting for its turn gets a tick.
    // Returns the ticks given.
    int SettleConsole(Tamsic::Vexor* machine) {
        using Work = Tamsic::ConsoleQueues::Work;
        for (int ticks = 0; ticks < 100; ++ticks) {
            const Work left = machine->Console().AwaitConsole(10000);
            if (left == Work::kNone) return ticks;
            if (left == Work::kThread) {
                ADD_FAILURE() << "the console thread is still busy after 10 s";
                return ticks;
            }
            Tick(machine);
        }
        ADD_FAILURE() << "typed lines still wait after 100 ticks";
        return 100;
    }

    std::vector<uint8_t> Save(Tamsic::Vexor* machine) {
        hostsim::OutputStream out;
        machine->Save(&out);
        return out.bytes;
    }

    hostsim::StandInHost& HostOf(Tamsic::Vexor* machine) {
        for (auto& m : machines_)
            if (m.machine == machine) return *m.host;
        throw std::logic_error("not a machine of this test");
    }

    // Pumps until the machine's script has loaded: its load gate, which
    // another thread's ticks may reach, runs on this thread. False after 10 s.
    static bool PumpUntilLoaded(Tamsic::Vexor* machine) {
        return WaitUntil([machine] {
            Pump();
            return machine->ScriptModule() != nullptr;
        });
    }

    // Handles every message waiting for this thread's windows.
    static void Pump() {
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
    }

    std::unique_ptr<hostsim::Song> song;

private:
    struct Instance {
        Tamsic::Vexor* machine;
        std::unique_ptr<hostsim::StandInHost> host;
    };
    std::vector<Instance> machines_;
};
