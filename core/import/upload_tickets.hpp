#pragma once
// The request for upload tickets: the server hands out the files it wants now; the runner names
// only the files it wants a fresh ticket for.
#include <cstdint>
#include <expected>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/api/api_client.hpp"
#include "core/api/records.hpp"

namespace tn::import {

// {} when nothing is named, else {"idx":[...]} in the given order.
std::string ticket_request_body(std::span<const std::int64_t> named);

std::expected<api::R, api::ApiError> request_tickets(const api::ApiConnection& api, std::string_view server_job_id,
                                                     std::span<const std::int64_t> named, std::stop_token stop = {});

}  // namespace tn::import
