/*
 * Generates the benchmark equation sets as lists of stamp records and moves them to and from a
 * binary file. Each generator numbers its network nodes first and passes resistors through one
 * stamping helper, which appends without merging, so whoever consumes the records must sum those
 * that share a position. The nonlinear generators then add their loads, whose internal nodes take
 * the numbers after the last network node. The random choices come from a fixed seed and are drawn
 * in a fixed order, so inserting, removing or moving a draw changes the cable network that a given
 * n yields.
 */
#include "network.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace bench {

using ormelin::JacobianEntry;
using ormelin::RhsEntry;

void stampConductance(std::vector<JacobianEntry>& records, int i, int j, double g) {
    records.push_back({i, i, g});
    records.push_back({j, j, g});
    records.push_back({i, j, -g});
    records.push_back({j, i, -g});
}

// Each node links only to its right and lower neighbours, so every resistor is stamped once. That
// gives 8m(m-1) records plus the ground tie: 7937 for m = 32.
std::vector<JacobianEntry> resistorGrid(int m) {
    std::vector<JacobianEntry> records;
    records.reserve(8 * static_cast<size_t>(m) * m + 1);
    const double g = 1.0;
    for (int r = 0; r < m; ++r)
        for (int c = 0; c < m; ++c) {
            const int k = r * m + c;
            if (c + 1 < m) stampConductance(records, k, k + 1, g);
            if (r + 1 < m) stampConductance(records, k, k + m, g);
        }
    // Without this tie every row sums to zero and a constant vector solves the homogeneous system,
    // so the matrix would be singular.
    records.push_back({0, 0, 1e-3});
    return records;
}

namespace {

constexpr double sourceVoltage = 10.0;

// splitmix64: small, and the same sequence on every platform.
struct Random {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    // The top 53 bits fill a double's mantissa exactly, and scaling by 2^-53 gives a fraction in
    // [0, 1).
    double uniform(double lo, double hi) { return lo + (hi - lo) * static_cast<double>(next() >> 11) * 0x1p-53; }
    // Requires n > 0; the result lies in 0 to n - 1.
    int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
};

// Norton form of a 10 V source behind a conductance: 20 S gives a diagonal entry of 20 and a
// current of 200 A.
void addSource(Network& net, int node, double conductance) {
    net.linear.push_back({node, node, conductance});
    net.sources.push_back({node, sourceVoltage * conductance});
}

// The loads get the unknowns after the network nodes.
void addLoads(Network& net, const std::vector<int>& nodes, const std::vector<double>& resistances) {
    // Both vectors run in parallel. net.unknowns must already equal the network node count,
    // because it supplies the next free index.
    for (size_t d = 0; d < nodes.size(); ++d) {
        const int internal = net.unknowns++;
        stampConductance(net.linear, nodes[d], internal, 1.0 / resistances[d]);
        net.diodes.push_back(internal);
    }
}

}  // namespace

// About four fifths of n go to grid nodes and the rest to load nodes. For n = 1000, 800 nodes
// round to 28 rows by 29 columns, or 812 nodes; 203 loads then bring the unknowns to 1015.
Network diodeGrid(int n) {
    Network net;
    net.kind = "grid";
    const int nodes = std::max(4, static_cast<int>(std::lround(0.8 * n)));
    const int rows = std::max(2, static_cast<int>(std::lround(std::sqrt(nodes))));
    const int cols = std::max(2, static_cast<int>(std::lround(static_cast<double>(nodes) / rows)));
    net.unknowns = rows * cols;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            const int k = r * cols + c;
            if (c + 1 < cols) stampConductance(net.linear, k, k + 1, 20.0);
            if (r + 1 < rows) stampConductance(net.linear, k, k + cols, 20.0);
        }
    for (int k = 32; k < net.unknowns; k += 64) addSource(net, k, 10.0);
    // Grids of up to 32 nodes get no source from the loop above, so one goes in the middle.
    if (net.sources.empty()) addSource(net, net.unknowns / 2, 10.0);
    std::vector<int> loadNodes;
    for (int k = 0; k < rows * cols; k += 4) loadNodes.push_back(k);
    addLoads(net, loadNodes, std::vector<double>(loadNodes.size(), 100.0));
    return net;
}

// children counts feeder branches only; backbone and loop links are left out, so a node with a
// zero count is a leaf and receives a load. The total ends at n or n + 1 for n of 2 or more, since
// a step adds one node and at most one leaf.
Network cableNetwork(int n) {
    Network net;
    net.kind = "cable";
    constexpr int substationNodes = 400;
    Random random{12345};
    std::vector<int> children;
    int leaves = 0;
    int subtreeStart = 0;
    int previousRoot = -1;
    // Grow until the tree and one load per leaf fill n unknowns.
    for (int k = 0; k == 0 || k + leaves < n; ++k) {
        children.push_back(0);
        if (k % substationNodes == 0) {
            addSource(net, k, 20.0);
            if (previousRoot >= 0) stampConductance(net.linear, previousRoot, k, 1.0 / 0.02);
            previousRoot = k;
            subtreeStart = k;
            // A new root has no children yet, so it counts as a leaf until its first feeder node
            // arrives.
            ++leaves;
            continue;
        }
        // Mostly the feeder goes on from the last node; otherwise it branches
        // off a recent node of the same substation.
        int parent = k - 1;
        // The draw reaches back at most 30 nodes, and the clamp to subtreeStart keeps the branch
        // within its own substation.
        if (random.uniform(0, 1) >= 0.6) parent = std::max(subtreeStart, k - 1 - random.below(30));
        if (children[parent]++ != 0) ++leaves;  // a parent that was a leaf stays counted through k
        stampConductance(net.linear, parent, k, 1.0 / random.uniform(0.02, 0.1));
        // Roughly one node in 150 closes a loop. The link reaches back 3 to 8 nodes, so the k - 8
        // test keeps it inside the substation.
        if (random.below(150) == 0 && k - 8 >= subtreeStart) {
            const int other = k - 3 - random.below(6);
            // A link to the parent would only parallel the existing cable and form no loop.
            if (other != parent) stampConductance(net.linear, other, k, 1.0 / 0.05);
        }
    }
    net.unknowns = static_cast<int>(children.size());
    std::vector<int> loadNodes;
    std::vector<double> resistances;
    for (int k = 0; k < net.unknowns; ++k)
        if (children[k] == 0) {
            loadNodes.push_back(k);
            resistances.push_back(random.uniform(100.0, 300.0));
        }
    addLoads(net, loadNodes, resistances);
    return net;
}

Network makeNetwork(const std::string& kind, int n) {
    if (kind == "grid") return diodeGrid(n);
    if (kind == "cable") return cableNetwork(n);
    throw std::invalid_argument("unknown network kind " + kind);
}

namespace {

struct File {
    std::FILE* f;
    File(const std::string& path, const char* mode) : f(std::fopen(path.c_str(), mode)) {
        // Throwing from the constructor means the destructor does not run, so fclose never sees a
        // null pointer.
        if (!f) throw std::runtime_error("cannot open " + path);
    }
    ~File() { std::fclose(f); }
    void write(const void* p, size_t bytes) {
        // An empty vector may have a null data pointer, so zero bytes skip the call.
        if (bytes && std::fwrite(p, 1, bytes, f) != bytes) throw std::runtime_error("short write");
    }
    void read(void* p, size_t bytes) {
        if (bytes && std::fread(p, 1, bytes, f) != bytes) throw std::runtime_error("short read");
    }
};

}  // namespace

// Arrays are written as raw memory, so the record structs' layout is the file format. The order
// must match readNetwork; kind is not stored.
void writeNetwork(const Network& net, const std::string& path) {
    File file(path, "wb");
    const std::int32_t header[4] = {net.unknowns, static_cast<std::int32_t>(net.linear.size()),
                                    static_cast<std::int32_t>(net.sources.size()),
                                    static_cast<std::int32_t>(net.diodes.size())};
    file.write(header, sizeof header);
    file.write(net.linear.data(), net.linear.size() * sizeof(JacobianEntry));
    file.write(net.sources.data(), net.sources.size() * sizeof(RhsEntry));
    file.write(net.diodes.data(), net.diodes.size() * sizeof(std::int32_t));
}

Network readNetwork(const std::string& path) {
    File file(path, "rb");
    std::int32_t header[4];
    file.read(header, sizeof header);
    Network net;
    net.kind = path;
    net.unknowns = header[0];
    // The counts from the header size the vectors first, and those sizes then determine how many
    // bytes each read takes.
    net.linear.resize(header[1]);
    net.sources.resize(header[2]);
    net.diodes.resize(header[3]);
    file.read(net.linear.data(), net.linear.size() * sizeof(JacobianEntry));
    file.read(net.sources.data(), net.sources.size() * sizeof(RhsEntry));
    file.read(net.diodes.data(), net.diodes.size() * sizeof(std::int32_t));
    return net;
}

}  // namespace bench
