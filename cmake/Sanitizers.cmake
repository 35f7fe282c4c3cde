option(PRINT_AGENT_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(PRINT_AGENT_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# ThreadSanitizer cannot share a build with AddressSanitizer: a preset of its own (tsan).
option(PRINT_AGENT_SANITIZE_THREAD "Build with ThreadSanitizer" OFF)
if(PRINT_AGENT_SANITIZE_THREAD)
  if(PRINT_AGENT_SANITIZE)
    message(FATAL_ERROR "PRINT_AGENT_SANITIZE and PRINT_AGENT_SANITIZE_THREAD exclude each other")
  endif()
  # Asio's fenced blocks use std::atomic_thread_fence, which GCC's ThreadSanitizer does not model
  # (its warning is -Wtsan); Asio's locks and atomics, which it does model, order the same work.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
endif()
