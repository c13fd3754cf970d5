/*
 * Makes and recognises the end-of-file error by a private detail type, so isEOF() never depends on
 * message text.
 */
#include "nfs/server/filesystem.h"

namespace lv::nfs {

namespace {
struct EOFDetail : ErrorDetail {
  std::string text() const override { return "EOF"; }
};
}  // namespace

Error errEOF() { return Error::detail(std::make_shared<EOFDetail>()); }
bool isEOF(const Error& e) { return e.find<EOFDetail>() != nullptr; }

}  // namespace lv::nfs
