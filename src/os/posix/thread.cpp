/*
 * Runs a job on its own thread and waits for it; false means the job never started.
 */
#include <pthread.h>

#include "os/thread.h"

namespace helmwise::os {

bool run_on_stack(std::size_t stack_bytes, std::function<void()> job) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        (*static_cast<std::function<void()>*>(data))();
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  // The thread holds a pointer to `job`, a local here, so it must finish first.
  pthread_join(thread, nullptr);
  return true;
}

}  // namespace helmwise::os
