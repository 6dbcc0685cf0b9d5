#pragma once

// Pairs the device simulator's receipts of touch moves ("event request sub_type=10002
// moves=index:x:y:timestamp:sync ... rx_ns=") with the moves' send times, for the benchmarks that
// number each move through its x. rx_ns is CLOCK_MONOTONIC, the steady clock of this machine.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <vector>

#include "device_sim_process.h"

namespace benchstats {

// A move carries its number as x, in steps of 1/kMoveScale, so receipt and send pair up even when
// a move is lost.
constexpr double kMoveScale = 100000.0;

// Receipt latencies (ns) of the moves of `sent` (send time in steady-clock ns by move number, 0 for
// none) that `sim` decoded since its request events were last taken; `received` counts them.
inline std::vector<double> MoveReceiptLatencies(devsim::DeviceSimProcess& sim, const std::vector<uint64_t>& sent,
                                                std::size_t* received)
{
    std::vector<double> out;
    *received = 0;
    for (const auto& line : sim.TakeEvents("request")) {
        if (line.Text("sub_type") != "10002" || !line.Has("rx_ns")) {
            continue;
        }
        std::istringstream moves(line.Text("moves"));
        long index = 0;
        char colon = 0;
        double x = 0;
        moves >> index >> colon >> x;
        const auto number = static_cast<std::size_t>(std::lround(x * kMoveScale));
        if (number >= sent.size() || sent[number] == 0) {
            continue;
        }
        ++*received;
        out.push_back(static_cast<double>(line.Number("rx_ns")) - static_cast<double>(sent[number]));
    }
    return out;
}

}  // namespace benchstats
