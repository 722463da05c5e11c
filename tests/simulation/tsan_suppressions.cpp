// Under ThreadSanitizer: libtbb is not instrumented, so its own bookkeeping (range splits,
// steal marks, wait nodes) shows up as races between its workers. Those reports are
// dropped; a race in a pass has the pass's code as its top frame and stays reported.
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
         // A stolen range is written by the worker that split it; the pass body itself is
         // called through a pointer, so its own races keep their own top frame.
         "race_top:run_stealing\n"
         "race:tbb::detail::d1::task_group_context\n"
         "race:check_being_stolen\n";
}
#endif
