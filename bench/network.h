// Test networks for the benchmarks: what a simulator would stamp into the
// solver, built deterministically so that the C++ and the JVM drivers see
// exactly the same equations.
#pragma once

#include "solver.h"

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// A conductance g between nodes i and j, as the four Jacobian records a
// simulator writes for it.
void stampConductance(std::vector<ormelin::JacobianEntry>& records, int i, int j, double g);

// A square resistor grid of side m (5-point stencil), tied to ground at one
// corner so that it is nonsingular: the matrix of the assembly and
// factorisation benchmarks.
std::vector<ormelin::JacobianEntry> resistorGrid(int m);

// A nonlinear network with Norton sources and diode loads. Every load is a
// resistor from a network node to an internal node, and a diode from that
// internal node to ground.
struct Network {
    std::string kind;
    int unknowns = 0;
    std::vector<ormelin::JacobianEntry> linear;  // resistors and source conductances
    std::vector<ormelin::RhsEntry> sources;      // nominal Norton current per source node
    std::vector<std::int32_t> diodes;            // anode node; the cathode is ground
};

// A rectangular grid with a load at every fourth node and a source at every
// 64th; about n unknowns.
Network diodeGrid(int n);

// Feeder trees below substations that share a backbone, with a few short
// loops and a load at every leaf; about n unknowns.
Network cableNetwork(int n);

Network makeNetwork(const std::string& kind, int n);

// Little-endian file: int32 unknowns, linear, source and diode counts, then
// the linear records (16 bytes), the sources (12 bytes), the diode nodes.
void writeNetwork(const Network& network, const std::string& path);
Network readNetwork(const std::string& path);

}  // namespace bench
