/*
 * Tests the cloud job protocol without a broker. Each case sets fields of the shared agent
 * context, hands a hand-built MQTT message straight to message_callback, then checks which
 * semaphore was posted, what text was stored and what was logged. The fixture names the thing and
 * builds the general topics before each case, so Deliver only matches topics once that is done.
 * strip_invisible gets a plain test of its own.
 */
#include "ota/src/ota_cloud.h"

#include <cjson/cJSON.h>
#include <mosquitto.h>

#include "ota/src/ota_parse_vexil_job.h"
#include "ota/src/ota_test_util.h"

namespace ota {
namespace {

using testing::AgentTest;

class ProtocolTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    // The prefix "krn:thing/" is 10 characters, so the thing name is "Gw". Every topic the tests
    // expect is built from that name.
    snprintf(ota_ctxt.thing_krn, OTA_PATH_SIZE, "krn:thing/Gw");
    ota_ctxt.thing_name_ptr = ota_ctxt.thing_krn + 10;
    // This must run before any Deliver, since incoming topics are matched against these strings.
    // The Topics case shows that a second call fails.
    ASSERT_EQ(init_general_job_topics(&ota_ctxt), 0);
  }

  void Deliver(const std::string& topic, const std::string& payload) {
    // The message is zeroed and only its topic and payload are filled. The context goes in as obj,
    // the way the library hands user data to callbacks.
    mosquitto_message msg{};
    msg.topic = const_cast<char*>(topic.c_str());
    msg.payload = const_cast<char*>(payload.data());
    msg.payloadlen = static_cast<int>(payload.size());
    message_callback(nullptr, &ota_ctxt, &msg);
  }

  // sem_trywait takes one post, so each post can be seen only once. A second Posted right after a
  // single post returns false.
  static bool Posted(sem_t* sem) { return sem_trywait(sem) == 0; }
};

TEST_F(ProtocolTest, Topics) {
  EXPECT_STREQ(ota_ctxt.topic_thing, "$kvo/things/Gw");
  EXPECT_STREQ(ota_ctxt.topic_notify, "$kvo/things/Gw/jobs/notify");
  EXPECT_STREQ(ota_ctxt.topic_get, "$kvo/things/Gw/jobs/get");
  EXPECT_STREQ(ota_ctxt.topic_get_accepted, "$kvo/things/Gw/jobs/get/accepted");
  EXPECT_STREQ(ota_ctxt.topic_jobs_prefix, "$kvo/things/Gw/jobs/");
  EXPECT_EQ(init_general_job_topics(&ota_ctxt), OTA_ERR_OTHER);
  EXPECT_NE(Log().find("Base name is not NULL\n"), std::string::npos);
}

TEST_F(ProtocolTest, JobListCopiedOncePerQuery) {
  ota_ctxt.current_state = ota_state_query_all_jobs;
  Deliver("$kvo/things/Gw/jobs/get/accepted", R"({"queuedJobs": []})");
  EXPECT_TRUE(Posted(&ota_ctxt.sem_job_list));
  EXPECT_STREQ(ota_ctxt.jobs_json, R"({"queuedJobs": []})");
  // The state still asks for the list, but jobs_json already holds the first one. So the second
  // list is neither copied nor posted.
  Deliver("$kvo/things/Gw/jobs/get/accepted", R"({"second": 1})");
  EXPECT_FALSE(Posted(&ota_ctxt.sem_job_list));
  EXPECT_STREQ(ota_ctxt.jobs_json, R"({"queuedJobs": []})");

  // Emptying the buffer is not enough: in state 1 (ota_state_wait_for_notification) the list is
  // refused and logged as unexpected.
  ota_ctxt.jobs_json[0] = '\0';
  ota_ctxt.current_state = ota_state_wait_for_notification;
  Deliver("$kvo/things/Gw/jobs/get/accepted", "{}");
  EXPECT_FALSE(Posted(&ota_ctxt.sem_job_list));
  EXPECT_NE(Log().find("]: [message_callback]: Copying Jobs\n"), std::string::npos);
  EXPECT_NE(Log().find("]: [message_callback]: Unexpected message in state 1\n"),
            std::string::npos);
  // Another thing's topic is not ours.
  ota_ctxt.current_state = ota_state_query_all_jobs;
  Deliver("$kvo/things/Other/jobs/get/accepted", "{}");
  EXPECT_FALSE(Posted(&ota_ctxt.sem_job_list));
}

TEST_F(ProtocolTest, OversizedJobListDropped) {
  ota_ctxt.current_state = ota_state_query_all_jobs;
  std::string big = "{\"queuedJobs\": [], \"pad\": \"" + std::string(65535, 'p') + "\"}";
  // A payload of 65535 bytes is refused by its length. It is neither stored nor posted, and an
  // error is logged.
  Deliver("$kvo/things/Gw/jobs/get/accepted", big.substr(0, 65535));
  EXPECT_FALSE(Posted(&ota_ctxt.sem_job_list));
  EXPECT_EQ(ota_ctxt.jobs_json[0], '\0');
  EXPECT_NE(Log().find("[ERROR  ]"), std::string::npos);
  // The braces and key take 11 bytes, so this text is 65534 bytes long, one byte under the refused
  // length. It is copied whole.
  std::string fits = "{\"pad\": \"" + std::string(65534 - 11, 'p') + "\"}";
  ASSERT_EQ(fits.size(), 65534u);
  Deliver("$kvo/things/Gw/jobs/get/accepted", fits);
  EXPECT_TRUE(Posted(&ota_ctxt.sem_job_list));
  EXPECT_EQ(std::string(ota_ctxt.jobs_json), fits);
}

TEST_F(ProtocolTest, NotificationsOnlyWhileWaiting) {
  // In state 3 (processing) a notification is only logged; it is posted only while the agent
  // waits.
  ota_ctxt.current_state = ota_state_processing_jobs;
  Deliver("$kvo/things/Gw/jobs/notify", "{}");
  EXPECT_FALSE(Posted(&ota_ctxt.sem_job_notification));
  EXPECT_NE(Log().find("Job currently in progress state 3.\n"), std::string::npos);
  ota_ctxt.current_state = ota_state_wait_for_notification;
  Deliver("$kvo/things/Gw/jobs/notify", "{}");
  EXPECT_TRUE(Posted(&ota_ctxt.sem_job_notification));
}

TEST_F(ProtocolTest, JobDocumentStoredOnce) {
  const std::string accepted = "$kvo/things/Gw/jobs/DuskwillowUpdateJob_1/update/accepted";
  ota_ctxt.current_state = ota_state_processing_jobs;
  // With no job open, no update topic exists yet, so this message matches nothing.
  Deliver(accepted, "{}");  // no job open: the topic does not exist yet
  EXPECT_FALSE(Posted(&ota_ctxt.sem_single_job));
  ASSERT_EQ(create_ota_job(&ota_ctxt), 0);
  EXPECT_EQ(create_ota_job(&ota_ctxt), OTA_ERR_EXISTS);
  // The job id must be set before set_job_topics, which appends it and "/update" to the jobs
  // prefix.
  ota_ctxt.current_job->job_id_str = strdup("DuskwillowUpdateJob_1");
  ASSERT_EQ(set_job_topics(&ota_ctxt), 0);
  EXPECT_STREQ(ota_ctxt.topic_job_update, "$kvo/things/Gw/jobs/DuskwillowUpdateJob_1/update");
  Deliver(accepted, R"({"jobDocument": {}})");
  EXPECT_TRUE(Posted(&ota_ctxt.sem_single_job));
  EXPECT_STREQ(ota_ctxt.current_job->job_json_txt, R"({"jobDocument": {}})");
  // A second document for the same job is refused, and the first one is kept.
  Deliver(accepted, R"({"other": 1})");
  EXPECT_FALSE(Posted(&ota_ctxt.sem_single_job));
  EXPECT_STREQ(ota_ctxt.current_job->job_json_txt, R"({"jobDocument": {}})");
  EXPECT_NE(Log().find("Job already in progress\n"), std::string::npos);
}

TEST_F(ProtocolTest, UpdateJobsCounted) {
  snprintf(ota_ctxt.jobs_json, OTA_JOBS_JSON_SIZE, "%s",
           R"({"inProgressJobs": [{"jobId": "DuskwillowUpdateJob_a"}],
               "queuedJobs": [{"jobId": "DuskwillowUpdateJob_b-2"}, {"jobId": "OtherJob_c"},
                              {"jobId": 12}, {"name": "x"},
                              {"jobId": "DuskwillowUpdateJob_+"},
                              {"jobId": "DuskwillowUpdateJob_#"},
                              {"jobId": "DuskwillowUpdateJob_a/b"},
                              {"jobId": "DuskwillowUpdateJob_a b"},
                              {"jobId": "duskwillowUpdateJob_d"}]})");
  // A job is counted only when its id is a string that starts with the exact, case-sensitive
  // prefix and holds none of '+', '#', '/' or a space. In queuedJobs only
  // "DuskwillowUpdateJob_b-2" qualifies.
  int count = -1;
  EXPECT_EQ(identify_nr_ota_jobs(&ota_ctxt, "inProgressJobs", &count), 0);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(identify_nr_ota_jobs(&ota_ctxt, "queuedJobs", &count), 0);
  EXPECT_EQ(count, 1);
  // A missing array is not an error: the count is 0.
  EXPECT_EQ(identify_nr_ota_jobs(&ota_ctxt, "missing", &count), 0);
  EXPECT_EQ(count, 0);
  // Skipped ids are reported once, when the jobs are run, not when counted.
  EXPECT_EQ(Log().find("[WARN   ]"), std::string::npos);
  snprintf(ota_ctxt.jobs_json, OTA_JOBS_JSON_SIZE, "%s",
           R"({"queuedJobs": [{"jobId": "DuskwillowUpdateJob_#"}, {"jobId": "OtherJob_c"}]})");
  // An update job with a bad id is skipped with a warning, and a job of another prefix is skipped
  // silently. Neither opens a job.
  EXPECT_EQ(run_job_type(&ota_ctxt, "queuedJobs"), 0);
  EXPECT_EQ(ota_ctxt.current_job, nullptr);
  EXPECT_NE(Log().find("[WARN   ] pid:[" + std::to_string(getpid()) +
                       "]: [run_jobs]: Skipping job with invalid job id DuskwillowUpdateJob_#\n"),
            std::string::npos);
  EXPECT_EQ(Log().find("OtherJob_c\n"), std::string::npos);

  // A job record left behind: the next one cannot be created.
  ASSERT_EQ(create_ota_job(&ota_ctxt), 0);
  snprintf(ota_ctxt.jobs_json, OTA_JOBS_JSON_SIZE, "%s",
           R"({"queuedJobs": [{"jobId": "DuskwillowUpdateJob_e"}]})");
  // A job left open makes the next creation fail, and run_job_type passes on OTA_ERR_EXISTS.
  EXPECT_EQ(run_job_type(&ota_ctxt, "queuedJobs"), OTA_ERR_EXISTS);
  EXPECT_NE(Log().find("[FATAL  ] pid:[" + std::to_string(getpid()) +
                       "]: [run_jobs]: Failed to create job ret: -17\n"),
            std::string::npos);
  snprintf(ota_ctxt.jobs_json, OTA_JOBS_JSON_SIZE, "not json");
  EXPECT_EQ(identify_nr_ota_jobs(&ota_ctxt, "queuedJobs", &count), OTA_ERR_INVALID);
  // An unparsable list fails both calls, and run_job_type also requests shutdown.
  EXPECT_EQ(run_job_type(&ota_ctxt, "queuedJobs"), OTA_ERR_INVALID);
  EXPECT_EQ(ota_ctxt.pending_event, ota_event_shutting_down);
  EXPECT_NE(Log().find("Could not find queued job node: -22"), std::string::npos);
}

TEST_F(ProtocolTest, JobIdThatHoldsANul) {
  // Read up to its NUL, the id would name another job (and its topics).
  const std::string list =
      R"({"queuedJobs": [{"jobId": "DuskwillowUpdateJob_a\u0000/#"},
                         {"jobId": "DuskwillowUpdateJob_b"}]})";
  ota_ctxt.current_state = ota_state_query_all_jobs;
  Deliver("$kvo/things/Gw/jobs/get/accepted", list);
  EXPECT_TRUE(Posted(&ota_ctxt.sem_job_list));
  EXPECT_NE(Log().find("[ERROR  ] pid:[" + std::to_string(getpid()) +
                       "]: [message_callback]: Job list holds a NUL (\\u0000): every text that "
                       "holds one is ignored, and a job whose id holds one is not an update job\n"),
            std::string::npos)
      << Log();
  int count = -1;
  // The parse drops the id that was cut at its NUL, so only job b is counted. Counting does not
  // repeat the error logged when the list arrived.
  EXPECT_EQ(identify_nr_ota_jobs(&ota_ctxt, "queuedJobs", &count), 0);
  EXPECT_EQ(count, 1);
  // Said once, when the list arrives.
  const std::string log = Log();
  EXPECT_EQ(log.find("Job list holds a NUL"), log.rfind("Job list holds a NUL"));
  EXPECT_EQ(log.find("Ignoring"), std::string::npos) << log;
}

TEST(StripInvisible, BlanksBytesThatMayNotBeReported) {
  // The bytes 0x01, 0x1f, 0x7f and both bytes of the UTF-8 "é" each become a space, which makes
  // six spaces with the one already there. Tab and newline stay.
  char text[] = "ok\tline\n\x01\x1f\x7f\xc3\xa9 end";
  strip_invisible(text);
  EXPECT_STREQ(text, "ok\tline\n      end");
}

}  // namespace
}  // namespace ota
