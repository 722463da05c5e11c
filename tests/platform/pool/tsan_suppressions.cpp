// Under ThreadSanitizer: libtbb is not instrumented, so its own bookkeeping (range splits,
// steal marks, wait nodes, enqueued tasks) shows up as races between its workers. Those
// reports are dropped; a race in a pass or in the pool has that code as its top frame.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libtbb.so\n"
         "race_top:/oneapi/tbb/\n"
         "race:tbb::detail::d1::wait_node\n"
         "race:tbb::detail::d1::wait_context\n"
         "race:tbb::detail::d1::node::node\n"
         "race:tbb::detail::d1::tree_node\n"
         "race:tbb::detail::d1::fold_tree\n"
         "race:mark_task_stolen\n"
         "race:tbb::detail::d1::task_group_context\n"
         "race:check_being_stolen\n"
         // A stolen range of oneTBB's loop is written by the worker that split it.
         "race_top:run_stealing\n";
}
#endif
