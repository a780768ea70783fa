#include "sim/LocalUpdateServer.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "sim/BirdWriter.h"
#include "sim/UpdateQuery.h"

namespace updatesim {
namespace {

using json = nlohmann::json;

// Serial numbers and fingerprint words in a catalogue are written as the protocol writes them.
uint32_t hex32(const std::string& text) {
  uint32_t v = 0;
  if (!ParseSerialText(text, &v)) throw std::runtime_error("not eight upper-case hex digits: " + text);
  return v;
}

std::string hex8(uint32_t v) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X", v);
  return text;
}

// The server side of the payload encoding, written apart from the client's decoder so the
// two check each other: standard alphabet, "=" padding, one line.
std::string to_base64(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t group = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) text += kAlphabet[(group >> shift) & 0x3F];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t group = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) group |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    text += kAlphabet[(group >> 18) & 0x3F];
    text += kAlphabet[(group >> 12) & 0x3F];
    text += rest == 2 ? kAlphabet[(group >> 6) & 0x3F] : '=';
    text += '=';
  }
  return text;
}

std::string param(const std::map<std::string, std::string>& params, const char* key) {
  const auto found = params.find(key);
  return found == params.end() ? "" : found->second;
}

const std::vector<std::pair<std::string, Fault>>& fault_names() {
  static const std::vector<std::pair<std::string, Fault>> names = {
      {"none", Fault::None},          {"status-500", Fault::Status500},
      {"not-ok", Fault::NotOk},       {"missing-lines", Fault::MissingLines},
      {"empty-payload", Fault::EmptyPayload}, {"broken-payload", Fault::BrokenPayload},
      {"not-bird", Fault::NotBird},           {"leading-blank", Fault::LeadingBlank},
      {"stall", Fault::Stall},        {"drip", Fault::Drip},
      {"huge", Fault::Huge},          {"long-list", Fault::LongList},
  };
  return names;
}

}  // namespace

Fault ParseFault(const std::string& name) {
  for (const auto& [text, fault] : fault_names())
    if (text == name) return fault;
  throw std::invalid_argument("unknown fault: " + name);
}

Catalogue Catalogue::Load(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  const json doc = json::parse(in);
  const std::string folder = path.substr(0, path.find_last_of('/') + 1);
  Catalogue c;
  for (const json& d : doc.value("devices", json::array())) {
    Device device;
    device.model = d.value("model", "");
    device.firmware = d.value("firmware", "");
    device.latest = d.value("latest", 0u);
    device.token = d.value("token", "");
    for (const json& b : d.value("builds", json::array()))
      device.builds[b.at("build").get<uint32_t>()] = Build{b.value("version", ""), folder + b.value("file", "")};
    c.devices[hex32(d.at("serial").get<std::string>())] = device;
  }
  for (const json& f : doc.value("fingerprints", json::array())) {
    std::string key;
    for (const json& word : f.at("fingerprint")) key += (key.empty() ? "" : " ") + hex8(hex32(word.get<std::string>()));
    c.fingerprints[key] = {hex32(f.at("serial").get<std::string>()), f.at("build").get<uint32_t>()};
  }
  return c;
}

std::string WriteDemoCatalogue(const std::string& folder) {
  struct DemoBuild {
    uint32_t build;
    const char* version;
    uint32_t seed;
  };
  struct DemoDevice {
    uint32_t serial;
    const char* model;
    const char* firmware;
    DemoBuild builds[2];
  };
  const DemoDevice devices[] = {
      {0x40F5849A, "Shuttle", "shuttle", {{1200, "2.10.3", 1}, {1300, "2.11.0", 2}}},
      {0x2181F0EE, "Heddle", "heddle", {{870, "1.4.2", 3}, {912, "1.5.0", 4}}},
  };
  json doc;
  doc["devices"] = json::array();
  for (const DemoDevice& d : devices) {
    json device = {{"serial", hex8(d.serial)}, {"model", d.model}, {"firmware", d.firmware},
                   {"latest", d.builds[1].build}, {"token", "eyJhbGciOiJIUzI1NiJ9.eyJzbiI6IiIsImZlYXR1cmVzIjpbXX0.c2lnbmF0dXJl"}};
    device["builds"] = json::array();
    for (const DemoBuild& b : d.builds) {
      const std::string file = hex8(d.serial) + "-" + std::to_string(b.build) + ".bird";
      birdsim::BirdImage image;
      image.Loader(0x20000000, birdsim::CodeLikeBytes(2048, b.seed))
          .Firmware(0x08000000, birdsim::CodeLikeBytes(48 * 1024, b.seed + 100))
          .Offsets(0x08000100, 0x08000200)
          .Info(b.build, b.version, 0, d.model);
      image.WriteTo(folder + "/" + file);
      device["builds"].push_back({{"build", b.build}, {"version", b.version}, {"file", file}});
    }
    doc["devices"].push_back(device);
  }
  doc["fingerprints"] = json::array({{{"fingerprint", {"0A0B0C0D", "11223344", "55667788", "99AABBCC"}},
                                      {"serial", "40F5849A"},
                                      {"build", 1300}}});
  const std::string path = folder + "/catalogue.json";
  std::ofstream out(path);
  out << doc.dump(2) << "\n";
  if (!out) throw std::runtime_error("cannot write " + path);
  return path;
}

struct LocalUpdateServer::Answer {
  int status = 200;
  std::string body;
};

LocalUpdateServer::LocalUpdateServer(Catalogue catalogue, uint16_t port)
    : catalogue_(std::move(catalogue)), server_(std::make_unique<httplib::Server>()) {
  start(port);
}

LocalUpdateServer::LocalUpdateServer(Catalogue catalogue, const std::string& certificate, const std::string& key,
                                     uint16_t port)
    : catalogue_(std::move(catalogue)),
      server_(std::make_unique<httplib::SSLServer>(certificate.c_str(), key.c_str())),
      tls_(true) {
  if (!server_->is_valid()) throw std::runtime_error("cannot use certificate " + certificate);
  start(port);
}

void LocalUpdateServer::start(uint16_t port) {
  server_->Get("/cgi/u", [this](const httplib::Request& request, httplib::Response& response) {
    const auto read = UpdateQuery::Read(request.target);
    {
      std::lock_guard<std::mutex> hold(lock_);
      requests_.push_back(request.target);
      if (echo_ != nullptr) {
        std::fprintf(echo_, "GET %s\n", request.target.c_str());
        std::fflush(echo_);
      }
      if (const auto* why = std::get_if<std::string>(&read)) {
        ++malformed_;
        if (echo_ != nullptr) {
          std::fprintf(echo_, "refused: %s\n", why->c_str());
          std::fflush(echo_);
        }
        response.status = 400;
        response.set_content("error: malformed request: " + *why + "\n", "text/plain");
        return;
      }
    }
    const UpdateQuery& query = std::get<UpdateQuery>(read);
    const std::string& op = query.op;
    gather(op);
    const Fault fault = fault_for(op, query.serial);
    switch (fault) {
      case Fault::Stall:
        stall();
        response.status = 503;
        return;
      case Fault::Drip:
        response.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
          std::unique_lock<std::mutex> held(stopLock_);
          if (stopped_.wait_for(held, std::chrono::milliseconds(1500), [this] { return stopping_.load(); })) return false;
          held.unlock();
          return sink.write("o", 1);
        });
        return;
      case Fault::Huge:
        response.set_content_provider(
            (size_t{300} << 20) + 3, "text/plain", [this](size_t offset, size_t length, httplib::DataSink& sink) {
              static const std::string filler(64 * 1024, 'A');
              if (stopping_) return false;
              if (offset == 0) return sink.write("ok\n", 3);
              const size_t n = std::min(length, filler.size());
              hugeBytes_ += n;
              return sink.write(filler.data(), n);
            });
        return;
      default:
        break;
    }
    Answer a = answer(query);
    switch (fault) {
      case Fault::Status500: a = {500, "internal server error\n"}; break;
      case Fault::NotOk: a = {200, "error: refused\n"}; break;
      case Fault::MissingLines: a = {200, "ok\n"}; break;
      case Fault::EmptyPayload: a = {200, "ok\n\n"}; break;
      case Fault::BrokenPayload:
        if (a.body.size() > 10) a.body.replace(a.body.size() / 2, 3, "*!*");
        break;
      case Fault::NotBird:
        if (op == "bird" && a.body.compare(0, 3, "ok\n") == 0)
          a.body = "ok\n" + to_base64("<!DOCTYPE html>\n<html><body><h1>Maintenance</h1></body></html>\n") + "\n";
        break;
      case Fault::LeadingBlank: a.body = "\n" + a.body; break;
      case Fault::LongList: {
        static const std::string list = [] {
          std::string text = "ok\n";
          text.reserve((size_t{8} << 20) + 32);
          for (uint32_t build = 1; text.size() < (size_t{8} << 20); ++build)
            text += std::to_string(build) + ";1.0." + std::to_string(build % 100) + "\n";
          return text;
        }();
        a = {200, list};
        break;
      }
      default: break;
    }
    response.status = a.status;
    response.set_content(a.body, "text/plain");
  });
  port_ = port == 0 ? static_cast<uint16_t>(server_->bind_to_any_port("127.0.0.1"))
                    : (server_->bind_to_port("127.0.0.1", port) ? port : 0);
  if (port_ == 0) throw std::runtime_error("cannot listen on 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only takes effect once the accept loop runs, so the server is not handed out before.
  for (int i = 0; i < 5000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LocalUpdateServer::~LocalUpdateServer() {
  {
    std::lock_guard<std::mutex> hold(stopLock_);
    stopping_ = true;
  }
  stopped_.notify_all();
  server_->stop();
  thread_.join();
}

std::string LocalUpdateServer::Url() const {
  return std::string(tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_) + "/cgi/u";
}

void LocalUpdateServer::SetFault(const std::string& op, Fault fault) {
  std::lock_guard<std::mutex> hold(lock_);
  faults_[op] = fault;
}

size_t LocalUpdateServer::HugeBytesSent() const { return hugeBytes_.load(); }

size_t LocalUpdateServer::MalformedRequests() const {
  std::lock_guard<std::mutex> hold(lock_);
  return malformed_;
}

std::vector<std::string> LocalUpdateServer::Requests() const {
  std::lock_guard<std::mutex> hold(lock_);
  return requests_;
}

void LocalUpdateServer::EchoRequestsTo(FILE* stream) {
  std::lock_guard<std::mutex> hold(lock_);
  echo_ = stream;
}

void LocalUpdateServer::SetFault(const std::string& op, uint32_t serial, Fault fault) {
  std::lock_guard<std::mutex> hold(lock_);
  faults_[op + "@" + hex8(serial)] = fault;
}

void LocalUpdateServer::SetGather(const std::string& op, size_t count) {
  std::lock_guard<std::mutex> hold(stopLock_);
  gather_[op] = count;
}

void LocalUpdateServer::gather(const std::string& op) {
  std::unique_lock<std::mutex> held(stopLock_);
  const auto wanted = gather_.find(op);
  if (wanted == gather_.end()) return;
  // Requests go in batches of the count: each waits for the rest of its own batch.
  const size_t count = std::max<size_t>(wanted->second, 1);
  const size_t batchEnd = (arrived_[op]++ / count + 1) * count;
  stopped_.notify_all();
  stopped_.wait_for(held, std::chrono::seconds(10), [&] { return stopping_.load() || arrived_[op] >= batchEnd; });
}

Fault LocalUpdateServer::fault_for(const std::string& op, uint32_t serial) const {
  std::lock_guard<std::mutex> hold(lock_);
  auto found = faults_.find(op + "@" + hex8(serial));
  if (found == faults_.end()) found = faults_.find(op);
  if (found == faults_.end()) found = faults_.find("*");
  return found == faults_.end() ? Fault::None : found->second;
}

void LocalUpdateServer::stall() {
  std::unique_lock<std::mutex> held(stopLock_);
  stopped_.wait_for(held, std::chrono::minutes(10), [this] { return stopping_.load(); });
}

const std::string& LocalUpdateServer::encoded(const std::string& file) {
  std::lock_guard<std::mutex> hold(lock_);
  auto found = encodedFiles_.find(file);
  if (found != encodedFiles_.end()) return found->second;
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string& slot = encodedFiles_[file];
  slot = to_base64(bytes);
  return slot;
}

LocalUpdateServer::Answer LocalUpdateServer::answer(const UpdateQuery& query) {
  const std::string& op = query.op;
  const auto& params = query.values;
  if (op == "hi") return {200, "ok\n"};
  if (op == "fix") {
    const auto found = catalogue_.fingerprints.find(param(params, "fp"));
    if (found == catalogue_.fingerprints.end()) return {200, "error: unknown fingerprint\n"};
    return {200, "ok\n" + hex8(found->second.first) + "\n" + std::to_string(found->second.second) + "\n"};
  }
  const uint32_t serial = query.serial;
  const auto device = catalogue_.devices.find(serial);
  if (device == catalogue_.devices.end()) return {200, "error: unknown device " + hex8(serial) + "\n"};
  const Device& d = device->second;
  if (op == "qu") return {200, "ok\n" + std::to_string(d.latest) + "\n" + d.firmware + "\n"};
  if (op == "builds") {
    std::string body = "ok\n";
    for (const auto& [number, build] : d.builds) body += std::to_string(number) + ";" + build.version + "\n";
    return {200, body};
  }
  if (op == "ent_jwt") return {200, "ok\n" + d.token + "\n"};
  if (op == "bird") {
    if (param(params, "fw") != d.firmware) return {200, "error: wrong firmware tag\n"};
    const unsigned long long number = std::stoull(param(params, "bld"));
    const auto build = number > UINT32_MAX ? d.builds.end() : d.builds.find(uint32_t(number));
    if (build == d.builds.end()) return {200, "error: no such build\n"};
    return {200, "ok\n" + encoded(build->second.file) + "\n"};
  }
  return {200, "error: unknown op\n"};
}

}  // namespace updatesim
