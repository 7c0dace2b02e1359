// Filled in with the Tiger S-boxes.
namespace tth {}
