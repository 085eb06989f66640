// Writes the seed corpus of the services fuzz target: inputs in the shape of
// the model test's workloads (adds, updates and deletes in both stores,
// identical rewrites, oversized requests, reboots, ExitBootServices, power
// cuts under every model, device errors), under a few policies.
//   services_seeds DIR
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: services_seeds DIR\n");
    return 2;
  }
  const unsigned char policies[][2] = {{0, 0}, {0x01, 0x02}, {0x04, 0x08}, {0x0F, 0x00}};
  int written = 0;
  for (unsigned seed = 1; seed <= 12; ++seed) {
    std::mt19937 random(seed);
    std::vector<unsigned char> in;
    in.push_back(seed % 2);  // the machine
    in.push_back(policies[seed % 4][0]);
    in.push_back(policies[seed % 4][1]);
    auto byte = [&](unsigned v) { in.push_back(static_cast<unsigned char>(v)); };
    auto data = [&](unsigned length) {
      byte(length & 0xFF);
      byte(length >> 8);
      byte(random());
    };
    for (int step = 0; step < 60; ++step) {
      const unsigned roll = random() % 100;
      if (roll < 4) {
        byte(6);  // reboot
      } else if (roll < 6) {
        byte(7);                    // ExitBootServices
        if (random() % 2) byte(8);  // and the switch to virtual addressing
      } else if (roll < 8) {
        byte(9);  // the lock milestone
      } else if (roll < 12) {
        byte(10);  // a power cut in the next write
        byte(random() % 12);
        byte(random() % 64);
        byte(random() % 5);
        byte(random());
        byte(random() % 16);
        byte(random() % 5);
        data(1 + random() % 600);
      } else if (roll < 15) {
        byte(11);  // a device error in the next write
        byte(random() % 12);
        byte(random());
        byte(random() % 16);
        byte(random() % 5);
        data(1 + random() % 600);
      } else if (roll < 30) {
        byte(2);  // delete
        byte(random() % 16);
      } else if (roll < 35) {
        byte(4);  // GetVariable with a short buffer
        byte(random() % 16);
        byte(random() % 64);
        byte(0);
        byte(random() % 4);
      } else if (roll < 38) {
        byte(5);  // GetNextVariableName with a short buffer
        byte(random() % 40);
      } else if (roll < 40) {
        byte(12);  // QueryVariableInfo, then a variable of the size it reports
        byte(random() % 5);
      } else if (roll < 42) {
        byte(3);  // a name and GUID of its own
        byte(1 + random() % 12);
        for (int i = 0; i < 24; ++i) byte('A' + random() % 26), byte(0);
        for (int i = 0; i < 16; ++i) byte(random());
        byte(random() % 5);
        data(1 + random() % 100);
      } else {
        byte(0);  // set
        byte(random() % 16);
        byte(random() % 5);
        const unsigned kind = random() % 20;
        data(kind < 13 ? 1 + random() % 48 : kind < 19 ? 49 + random() % 600 : 1990 + random() % 40);
      }
    }
    const std::string path = std::string(argv[1]) + "/workload_" + std::to_string(seed);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(in.data()), static_cast<std::streamsize>(in.size()));
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
    ++written;
  }
  std::printf("%d seeds written to %s\n", written, argv[1]);
  return 0;
}
