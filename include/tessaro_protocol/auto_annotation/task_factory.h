// Auto-annotation of videos for a runner.
//
//   MyModel runner({..., .auto_annotation_task_factory =
//                            tessaro_protocol::AutoAnnotationTaskFactory()});
//
// With this factory, a work item that carries an auto-annotation request
// makes the runner annotate the video it names with the runner's own model
// and upload the annotations to the API the runner serves (the runner's base
// URL and root certificates).
#ifndef TESSARO_PROTOCOL_AUTO_ANNOTATION_TASK_FACTORY_H_
#define TESSARO_PROTOCOL_AUTO_ANNOTATION_TASK_FACTORY_H_

#include "tessaro_protocol/runner/task_handle.h"

namespace tessaro_protocol {

// Makes auto-annotation tasks with the module settings read from the
// environment (TESSARO_TASK_..., TESSARO_FFMPEG_...) now, when the factory
// is made: a value that does not parse throws ValueError naming the
// variable, so a runner given this factory fails as it is made. The factory
// may be called from any thread; the tasks it makes keep a reference to the
// runner, which stops and waits for them before its start() returns.
TaskFactory AutoAnnotationTaskFactory();

}  // namespace tessaro_protocol

#endif  // TESSARO_PROTOCOL_AUTO_ANNOTATION_TASK_FACTORY_H_
