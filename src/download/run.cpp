// The download run: the file list from the index cache, then every file in order.
namespace quillmoor::download {}
