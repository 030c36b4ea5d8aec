/*
 * Builds and reads an immutable error value held through one shared Rep, where an empty pointer
 * stands for no error. The factories fill a fresh Rep and hand it over as const, so copies can
 * share it without locks. Sys and Is walk the cause chain from the error itself down to the first
 * empty cause, while Code and GetParams look at the outermost error alone.
 */
#include "er/er.h"

#include <variant>

#include "base/json.h"

namespace er {

struct Error::Rep {
  enum class Kind { Coded, Sys, Message } kind;
  std::string code;
  Params params;
  platform::SysError sys;
  std::string message;
  Error cause;
};

namespace {
// Code and GetParams return references, so their empty answers must be objects that outlive the
// call.
const std::string kEmpty;
const Params kNoParams;
}  // namespace

Error::Error(platform::SysError e) {
  auto r = std::make_shared<Rep>();
  r->kind = Rep::Kind::Sys;
  r->sys = std::move(e);
  rep_ = std::move(r);
}

Error New(std::string code) {
  auto r = std::make_shared<Error::Rep>();
  r->kind = Error::Rep::Kind::Coded;
  r->code = std::move(code);
  return Error(std::shared_ptr<const Error::Rep>(std::move(r)));
}

Error Error::Message(std::string text, Error cause) {
  auto r = std::make_shared<Rep>();
  r->kind = Rep::Kind::Message;
  r->message = std::move(text);
  r->cause = std::move(cause);
  return Error(std::shared_ptr<const Rep>(std::move(r)));
}

const std::string& Error::Code() const { return rep_ && rep_->kind == Rep::Kind::Coded ? rep_->code : kEmpty; }

const Params& Error::GetParams() const { return rep_ && rep_->kind == Rep::Kind::Coded ? rep_->params : kNoParams; }

Error Error::WithParams(const Params& params) const {
  if (params.empty() || !rep_) return *this;
  auto r = std::make_shared<Rep>();
  r->kind = Rep::Kind::Coded;
  r->code = Code();
  r->params = params;
  return Error(std::shared_ptr<const Rep>(std::move(r)));
}

std::string Error::Text() const {
  if (!rep_) return "<nil>";
  switch (rep_->kind) {
    case Rep::Kind::Coded:
      if (rep_->params.empty()) return rep_->code;
      // A string map always encodes; the record separator keeps code and details apart.
      return rep_->code + '\x1e' + base::json::EncodeStringMap(rep_->params);
    case Rep::Kind::Sys:
      return rep_->sys.Text();
    case Rep::Kind::Message:
      return rep_->message;
  }
  return {};
}

Error Error::Cause() const { return rep_ ? rep_->cause : Error(); }

// The pointer leads into a Rep of this chain, so it stays valid only while some Error still holds
// that chain. The outermost OS error wins.
const platform::SysError* Error::Sys() const {
  for (const Error* e = this; e->rep_; e = &e->rep_->cause) {
    if (e->rep_->kind == Rep::Kind::Sys) return &e->rep_->sys;
  }
  return nullptr;
}

bool Error::Is(std::string_view code) const {
  for (const Error* e = this; e->rep_; e = &e->rep_->cause) {
    if (e->rep_->kind == Rep::Kind::Coded && e->rep_->code == code) return true;
  }
  return false;
}

}  // namespace er
