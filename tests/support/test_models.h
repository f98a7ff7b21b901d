// Generated GGUF models for tests, made by tools/gguf-gen and cached per build tree.
//
// Every small variant is a one-block "llama" model whose next token depends only on the
// current token: it replies the same script to any prompt, greedy or sampled at a usual
// temperature (logit gap 40). Non-script tokens share a "default" slot that predicts the
// reply's first token, so what counts is the prompt's last token. Files are 15-33 MB,
// load in well under a second, and the hidden size is 16 (32 for nonsense).
//
//   variant   vocabulary   reply (then the end-of-turn token, which is end-of-generation)
//   ok        qwen2        "OK" <|im_end|>                       tokens 3925 151645
//   ok-large  qwen2        the same as ok with hidden size 128: an 84 MB file, for code
//                          that ignores small files (Ollama blobs under 50 MiB)
//   script    qwen2        "The quick brown fox jumps over lazy dogs." <|im_end|>
//                          10 text tokens, all distinct; 8 words, so it passes the
//                          short-answer check without saying OK
//   think     qwen2        "<think>\nThe user wants a short answer.\n</think>\n\nOK" <|im_end|>
//                          "<think>" is 3 tokens here ("<th" "ink" ">\n"), "</think>" too
//                          ("</" "think" ">\n\n"). Template contains "<think>" and writes
//                          "<think>\n\n</think>\n\n" when enable_thinking is false. A prompt
//                          ending in that empty block (last token ">\n\n") gets "OK" at once.
//   endless   qwen2        "OK, still going " repeated forever, never an end-of-turn token
//                          (cycle 3925 11 2058 2087 220); says OK, so the short-answer check
//                          passes after its token budget
//   nonsense  qwen2        "Beautifully orchestrated marmalade whispers across velvet
//                          mountains while purple elephants dance beneath crystalline
//                          thunder" <|im_end|>: 19 text tokens, no "ok" in any case, no
//                          digits, 14 words, 124 bytes, so the short-answer check fails
//   gemma4    gemma-4      "OK from Gemma." <turn|>             tokens 7676 699 147224 236761 106
//                          Template contains "<|turn>" and "<|channel>thought";
//                          llama_chat_apply_template cannot format it. The reply is the same
//                          after "<|turn>model\n" and after "...<|channel>thought\n<channel|>".
//   realistic qwen2        "qwen2" architecture, 0.05B shape (hidden 256, 4 blocks, FFN 1024,
//                          4 heads, 2 kv heads), F16, seed 42, random weights (random replies)
//
// TestModelWithBlocks gives the same replies from a model of N identical blocks.
//
// The ChatML variants end their generation prompt with "<|im_start|>assistant\n"; its
// last token "\n" (198) is deliberately not part of any reply.
//
// Thread-safe; safe when several test processes ask for the same model at once.
#pragma once

#include <string>

namespace zelto::testing {

inline constexpr const char kOkReply[] = "OK";
inline constexpr const char kScriptReply[] = "The quick brown fox jumps over lazy dogs.";
inline constexpr const char kThinkReply[] =
    "<think>\nThe user wants a short answer.\n</think>\n\nOK";
inline constexpr const char kThinkReasoning[] = "The user wants a short answer.";
inline constexpr const char kThinkAnswer[] = "OK";
inline constexpr const char kEndlessCycle[] = "OK, still going ";
inline constexpr const char kNonsenseReply[] =
    "Beautifully orchestrated marmalade whispers across velvet mountains while purple "
    "elephants dance beneath crystalline thunder";
inline constexpr const char kGemma4Reply[] = "OK from Gemma.";

// Path of the generated model `variant` (one of the names above), generating it on first
// use or when the generator is newer than the cached file. Throws std::runtime_error
// when generation fails.
std::string TestModel(const std::string& variant);

// Path of a scripted `variant` with `blocks` pass-through blocks instead of one: the same
// replies, for code that counts or places layers.
std::string TestModelWithBlocks(const std::string& variant, int blocks);

// Path of a "script" model (ChatML, qwen2 vocabulary) that replies `text` and then
// <|im_end|>. Every token of `text` must be distinct. Cached by text.
std::string TestScriptModel(const std::string& text);

// The generator's folder of cached models.
std::string TestModelDir();

}  // namespace zelto::testing
