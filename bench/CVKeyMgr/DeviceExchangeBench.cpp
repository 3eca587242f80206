// One APDU round trip through pcscd and the virtual reader driver: through the device layer
// (SendAPDU with its mutex, status-word handling and bounds) next to a bare SCardTransmit loop of
// the same command on a handle of its own, in the same run. The ratio of the two is the device
// layer's own overhead per command.
//
// Needs the private PC/SC stack of the integration tests (root, pcscd, vpcd, the simulator); without
// it the program says why and exits.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "CVKeyMgr/Device/IDevice.h"
#include "CVPlatform/SCard.h"
#include "integration/PcscHarness.h"

namespace {

// The serial-number command: a case-2 command with an 18-byte answer.
const BYTE kApdu[] = {0x80, 0x32, 0x00, 0x00, 0x31};

IDevice* g_pDevice = nullptr;
CVSCARDHANDLE g_hCard = 0;
double g_medianRatio = 0;

void BM_DeviceSendAPDU(benchmark::State& state) {
  BYTE answer[2048];
  for (auto _ : state) {
    DWORD len = sizeof(answer);
    if (g_pDevice->SendAPDU(kApdu, sizeof(kApdu), answer, &len) != CVR_OK) {
      state.SkipWithError("SendAPDU failed");
      break;
    }
    benchmark::DoNotOptimize(answer);
  }
}

void BM_BareSCardTransmit(benchmark::State& state) {
  BYTE answer[2048 + 2];
  for (auto _ : state) {
    DWORD len = sizeof(answer);
    if (CVSCardTransmit(g_hCard, cvscard::PROTOCOL_T0, kApdu, sizeof(kApdu), answer, &len) != cvscard::S_SUCCESS ||
        len < 2 || answer[len - 2] != 0x90) {
      state.SkipWithError("SCardTransmit failed");
      break;
    }
    benchmark::DoNotOptimize(answer);
  }
}

// The two in turns, in batches of 20 each, so that the load of a shared machine falls on both
// alike; the ratio is the median of the batches' ratios.
void BM_InterleavedRatio(benchmark::State& state) {
  BYTE answer[2048 + 2];
  std::vector<double> ratios;
  double deviceTotal = 0, bareTotal = 0;
  for (auto _ : state) {
    double t[2] = {0, 0};
    for (int side = 0; side < 2; ++side) {
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < 20; ++i) {
        DWORD len = sizeof(answer);
        const bool ok = side == 0 ? g_pDevice->SendAPDU(kApdu, sizeof(kApdu), answer, &len) == CVR_OK
                                  : CVSCardTransmit(g_hCard, cvscard::PROTOCOL_T0, kApdu, sizeof(kApdu), answer,
                                                    &len) == cvscard::S_SUCCESS;
        if (!ok) {
          state.SkipWithError("exchange failed");
          return;
        }
      }
      t[side] = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / 20;
    }
    deviceTotal += t[0];
    bareTotal += t[1];
    ratios.push_back(t[0] / t[1]);
  }
  std::sort(ratios.begin(), ratios.end());
  const double n = static_cast<double>(ratios.size());
  state.counters["device_ns"] = deviceTotal / n;
  state.counters["bare_ns"] = bareTotal / n;
  state.counters["ratio"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
  g_medianRatio = state.counters["ratio"];
}

BENCHMARK(BM_BareSCardTransmit)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_DeviceSendAPDU)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_InterleavedRatio)->UseRealTime()->MinTime(4.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  integration::PcscHarness harness;
  std::vector<integration::SimulatedCard> cards(1);
  cards[0].args = {"--serial", "0102030405060708", "--label", "Bench Token"};
  std::string why;
  if (!harness.Start(cards, &why)) {
    std::printf("DeviceExchangeBench: the PC/SC stack is not available: %s\n", why.c_str());
    return 0;
  }
  const std::string reader = harness.ReaderName(0);
  char names[CV_MAX_DEV_PER_TRANSPORT][CV_MAX_DEV_NAME];
  DWORD count = 0;
  IDevice::EnumDevice(CV_DEV_TYPE_CCID, nullptr, names, CV_MAX_DEV_PER_TRANSPORT, &count);
  if (IDevice::CreateIDevice(reader.c_str(), 1, &g_pDevice) != CVR_OK) {
    std::printf("DeviceExchangeBench: the device cannot be opened\n");
    return 1;
  }
  CVSCARDCONTEXT hContext = 0;
  DWORD protocol = 0;
  if (CVSCardEstablishContext(cvscard::SCOPE_USER, &hContext) != cvscard::S_SUCCESS ||
      CVSCardConnectA(hContext, reader.c_str(), cvscard::SHARE_SHARED, cvscard::PROTOCOL_T0 | cvscard::PROTOCOL_T1,
                      &g_hCard, &protocol) != cvscard::S_SUCCESS) {
    std::printf("DeviceExchangeBench: the bare connection failed\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  std::printf("device layer / bare SCardTransmit per APDU round trip (median of interleaved batches): %.3f\n",
              g_medianRatio);
  CVSCardDisconnect(g_hCard, cvscard::LEAVE_CARD);
  CVSCardReleaseContext(hContext);
  g_pDevice->Release();
  benchmark::Shutdown();
  return 0;
}
