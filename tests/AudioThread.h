// A host's audio thread for tests: ticks machines, each tick followed by one
// block of work, until stopped, counting the rounds that returned.
#pragma once

#include "machine/Vexor.h"
#include "tests/WinThread.h"

#include <atomic>
#include <functional>
#include <vector>

class AudioThread {
public:
    explicit AudioThread(std::vector<Tamsic::Vexor*> machines)
        : thread_([this, machines] {
              while (!stop_) {
                  for (Tamsic::Vexor* m : machines) {
                      m->Tick();
                      m->Work(nullptr, 256, 0);
                  }
                  ++ticks_;
                  Sleep(1);
              }
          }) {}
    ~AudioThread() { Stop(); }
    void Stop() {
        stop_ = true;
        thread_.join();
    }
    int ticks() const { return ticks_; }
    // Ticks that returned while `during` ran on this thread.
    int TicksDuring(const std::function<void()>& during) {
        const int before = ticks_;
        during();
        return ticks_ - before;
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> ticks_{0};
    WinThread thread_;
};
