/*
 * Looks the model's key up in the pool and, on a miss, loads the model and inserts it. The lock is
 * taken once for the lookup and again for the insertion, and is not held during the load between
 * them.
 */
#include "recognizers/pool_loading.hpp"

#include <utility>

#include "core/error.hpp"

namespace kelvra::recognizers {

core::Task<std::expected<PoolModel, PoolLoadError>> load_into_pool(const core::SharedSlot<TranscriberPool>& pool,
                                                                  const ModelInfo& model,
                                                                  const records::StreamingParams& params,
                                                                  const std::function<void()>& before_load) {
  PoolModel out{pool_model_key(model.id, params), false};
  {
    auto held = core::lock_or_text(pool);
    if (!held) co_return std::unexpected(PoolLoadError{true, std::move(held.error())});
    out.reused = held.value()->has_model(out.key);
  }
  if (out.reused) co_return out;
  if (before_load) before_load();
  // The model and params are held by reference, so they must outlive this await.
  auto made = co_await core::blocking([&] { return load_model_outside_lock(model, params); });
  if (!made) co_return std::unexpected(PoolLoadError{false, std::move(made.error())});
  auto held = core::lock_or_text(pool);
  if (!held) co_return std::unexpected(PoolLoadError{true, std::move(held.error())});
  // The pool's key replaces the computed one; reused stays false even if another start inserted
  // the model meanwhile.
  out.key = held.value()->insert_loaded_model(made->key, made->handle);
  co_return out;
}

}  // namespace kelvra::recognizers
