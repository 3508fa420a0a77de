#include "peers/farm_ftps.h"

namespace pelvu::peers {

struct FarmFtps::Impl {};

FarmFtps::FarmFtps() : impl_(std::make_shared<Impl>()) {}
FarmFtps::~FarmFtps() = default;
std::string FarmFtps::unavailable(std::uint16_t) { return "not built yet"; }
Result<void> FarmFtps::addPrinter(const std::string&, const std::string&) {
  return makeError("not built yet");
}
Result<void> FarmFtps::Start(std::uint16_t) { return makeError("not built yet"); }
void FarmFtps::Stop() {}
void FarmFtps::putFile(const std::string&, const std::string&, std::string) {}
void FarmFtps::removeFile(const std::string&, const std::string&) {}
void FarmFtps::setOffline(const std::string&, bool) {}
int FarmFtps::controlConnections() const { return 0; }
int FarmFtps::transfers() const { return 0; }

}  // namespace pelvu::peers
