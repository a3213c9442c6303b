// Still, upright 8-bit JPEG XL images, decoded by libjxl on as many threads
// as libvips' loader gives it, with the output left at libjxl's defaults as
// that loader leaves it.
#include <jxl/decode.h>
#include <jxl/thread_parallel_runner.h>

#include <atomic>

#include "vips/direct.h"

namespace {

// libjxl hands each stage of a decode to its runner as a batch of items.
// This runner passes them on to libjxl's thread runner and, once the stop
// is requested, skips the items not yet started and fails their batch.
// libjxl 0.7 gives up the decode on a failed batch, so it reads nothing the
// skipped items would have written, with one exception: a failure in its
// smoothing of the DC image aborts the process. That batch, the only one
// that starts at item 1 rather than 0, is short and always runs whole.
// libjxl notes each failed batch on stderr.
class stoppingRunner {
 public:
  stoppingRunner(const ZarnStop* stop, size_t threads)
      : stop_(stop), threads_(JxlThreadParallelRunnerCreate(nullptr, threads)) {}
  ~stoppingRunner() {
    if (threads_ != nullptr) JxlThreadParallelRunnerDestroy(threads_);
  }
  stoppingRunner(const stoppingRunner&) = delete;
  stoppingRunner& operator=(const stoppingRunner&) = delete;

  bool ready() const { return threads_ != nullptr; }

  // A JxlParallelRunner, with this as its opaque pointer.
  static JxlParallelRetCode run(void* self, void* opaque, JxlParallelRunInit init, JxlParallelRunFunction func,
                                uint32_t start, uint32_t end) {
    auto* runner = static_cast<stoppingRunner*>(self);
    batch b{runner, opaque, init, func, start == 0};
    if (b.refusable && runner->stopped()) return JXL_PARALLEL_RET_RUNNER_ERROR;
    const JxlParallelRetCode ret = JxlThreadParallelRunner(runner->threads_, &b, initBatch, runItem, start, end);
    if (ret != 0) return ret;
    return b.skipped.load() ? JXL_PARALLEL_RET_RUNNER_ERROR : 0;
  }

 private:
  struct batch {
    stoppingRunner* runner;
    void* opaque;
    JxlParallelRunInit init;
    JxlParallelRunFunction func;
    bool refusable;
    std::atomic<bool> skipped{false};
  };

  static int initBatch(void* b, size_t threads) {
    auto* self = static_cast<batch*>(b);
    return self->init(self->opaque, threads);
  }

  // Runs on libjxl's worker threads.
  static void runItem(void* b, uint32_t item, size_t thread) {
    auto* self = static_cast<batch*>(b);
    if (self->refusable && self->runner->stopped()) {
      self->skipped.store(true);
      return;
    }
    self->func(self->opaque, item, thread);
  }

  // Asks the stop until it first says yes.
  bool stopped() {
    if (stopped_.load(std::memory_order_relaxed)) return true;
    if (!zarn_stop_requested(stop_)) return false;
    stopped_.store(true, std::memory_order_relaxed);
    return true;
  }

  const ZarnStop* stop_;
  void* threads_;
  std::atomic<bool> stopped_{false};
};

// Decodes into out (a memory image of the file's size and bands, 8-bit);
// false for an animation, a turned image, channels beyond alpha, deeper
// samples or any error.
bool decodeInto(const void* data, size_t len, const ZarnStop* stop, VipsImage* out) {
  stoppingRunner runner(stop, static_cast<size_t>(vips_concurrency_get()));
  JxlDecoder* dec = JxlDecoderCreate(nullptr);
  const int bands = vips_image_get_bands(out);
  const JxlPixelFormat format = {static_cast<uint32_t>(bands), JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
  bool ok = runner.ready() && dec != nullptr &&
            JxlDecoderSetParallelRunner(dec, stoppingRunner::run, &runner) == JXL_DEC_SUCCESS &&
            JxlDecoderSubscribeEvents(dec, JXL_DEC_BASIC_INFO | JXL_DEC_FULL_IMAGE) == JXL_DEC_SUCCESS &&
            JxlDecoderSetInput(dec, static_cast<const uint8_t*>(data), len) == JXL_DEC_SUCCESS;
  if (ok) JxlDecoderCloseInput(dec);
  bool done = false;
  while (ok && !done) {
    switch (JxlDecoderProcessInput(dec)) {
      case JXL_DEC_BASIC_INFO: {
        JxlBasicInfo info;
        ok = JxlDecoderGetBasicInfo(dec, &info) == JXL_DEC_SUCCESS && !info.have_animation &&
             info.orientation == JXL_ORIENT_IDENTITY && info.exponent_bits_per_sample == 0 &&
             info.alpha_exponent_bits == 0 && info.bits_per_sample <= 8 &&
             static_cast<int>(info.num_color_channels + info.num_extra_channels) == bands &&
             static_cast<int>(info.xsize) == vips_image_get_width(out) &&
             static_cast<int>(info.ysize) == vips_image_get_height(out);
        break;
      }
      case JXL_DEC_NEED_IMAGE_OUT_BUFFER: {
        size_t need = 0;
        ok = JxlDecoderImageOutBufferSize(dec, &format, &need) == JXL_DEC_SUCCESS &&
             need == VIPS_IMAGE_SIZEOF_IMAGE(out) &&
             JxlDecoderSetImageOutBuffer(dec, &format, VIPS_IMAGE_ADDR(out, 0, 0), need) == JXL_DEC_SUCCESS;
        break;
      }
      case JXL_DEC_FULL_IMAGE:
        done = true;
        break;
      default:
        ok = false;
    }
  }
  if (dec != nullptr) JxlDecoderDestroy(dec);
  return ok && done;
}

bool accept(VipsImage* header) {
  const int bands = vips_image_get_bands(header);
  return vips_image_get_format(header) == VIPS_FORMAT_UCHAR && bands >= 1 && bands <= 4;
}

}  // namespace

extern "C" {

VipsImage* zarn_load_jxl(const void* data, size_t len, const ZarnStop* stop, bool* failed) {
  return zarn_decode_direct(data, len, stop, failed, accept, decodeInto);
}

}  // extern "C"
