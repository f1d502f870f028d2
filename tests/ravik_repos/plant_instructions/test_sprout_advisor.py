import re
import unittest

import plant_app_harness as harness
from plant_app_harness import Reply, models

CARE_TEXT = "  ## Aloe Vera\n\nWater every three weeks.\n"
NOT_RUNNING = "Error: Ollama server is not running. Please start it with 'ollama serve'"
PULL_QUESTION = "Do you want to pull the tinyllama model now? (y/n): "
MANUAL_PULL = "Please run 'ollama pull tinyllama' manually before using this tool."


def expected_prompt(plant):
    return ("\n    Create comprehensive care instructions for the plant known as '" + plant + "'.\n"
            "    \n"
            "    Please include:\n"
            "    - Common and scientific name(s)\n"
            "    - Watering requirements (frequency, amount)\n"
            "    - Light needs (direct sun, partial shade, etc.)\n"
            "    - Soil preferences \n"
            "    - Temperature and humidity requirements\n"
            "    - Fertilization schedule\n"
            "    - Propagation methods\n"
            "    - Common problems and solutions\n"
            "    - Any special care notes\n"
            "    \n"
            "    Format the response as a markdown document with appropriate sections and headings.\n"
            "    If this is not a known plant, please indicate that clearly.\n"
            "    ")


class SproutAdvisorTest(harness.FakeOllamaTestCase):
    def setUp(self):
        super().setUp()
        self.ollama.on("GET", "/api/tags", models("tinyllama"))
        self.ollama.on("POST", "/api/generate", Reply(body={"response": CARE_TEXT}))

    def advise(self, plant, stdin="", cwd=None):
        return self.sandbox.run("sprout_advisor", plant, stdin=stdin, cwd=cwd)

    def assertFailedWithoutFile(self, result, workdir):
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertFalse((workdir / "plant_instructions").exists())

    def test_accepted_reply_is_saved_verbatim_and_the_model_remembered_beside_the_program(self):
        workdir = self.sandbox.new_workdir()

        result = self.advise("Aloe Vera", cwd=workdir)

        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, "Care instructions for 'Aloe Vera' saved to plant_instructions/aloe_vera.md\n")
        self.assertEqual((workdir / "plant_instructions" / "aloe_vera.md").read_text(),
                         "# Aloe Vera Care Instructions\n\n" + CARE_TEXT)
        self.assertEqual(self.sandbox.marker.read_text(), "Model is available")
        self.assertFalse((workdir / ".tinyllama_available").exists())
        self.assertEqual(self.ollama.calls(), ["GET /api/tags", "POST /api/generate"])
        self.assertEqual(self.ollama.posts()[0].body_items,
                         [("model", "tinyllama"), ("prompt", expected_prompt("Aloe Vera")), ("stream", False)])

    def test_marker_answers_the_status_check_without_asking_the_server(self):
        self.sandbox.write(".tinyllama_available", "Model is available")
        self.ollama.on("GET", "/api/tags", Reply(500, {}))

        result = self.advise("Aloe Vera")

        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.ollama.calls(), ["POST /api/generate"])
        self.assertTrue((self.sandbox.app / "plant_instructions" / "aloe_vera.md").exists())

    def test_server_status_problems_end_the_run_without_a_file(self):
        status_error = re.compile(r"Error: Error checking Ollama status: .+")
        cases = [
            ("list answers 500", Reply(500, {}), None,
             "Error: Ollama server not responding correctly", ["GET /api/tags"]),
            ("list drops the connection", Reply(drop=True), None, NOT_RUNNING, ["GET /api/tags"]),
            ("only another tag listed, download under way", models("tinyllama:latest"), models("tinyllama"),
             "Error: Model download in progress or incomplete", ["GET /api/tags", "GET /api/local"]),
            ("list entry without a name", Reply(body={"models": [{"model": "tinyllama"}]}), None,
             status_error, ["GET /api/tags"]),
            ("list is not JSON", Reply(raw="<html>busy</html>"), None, status_error, ["GET /api/tags"]),
        ]
        for name, tags, local, message, calls in cases:
            with self.subTest(name):
                self.ollama.reset()
                self.ollama.on("GET", "/api/tags", tags)
                if local is not None:
                    self.ollama.on("GET", "/api/local", local)
                workdir = self.sandbox.new_workdir()

                result = self.advise("Fern", cwd=workdir)

                self.assertLines(result.stdout, [message])
                self.assertFailedWithoutFile(result, workdir)
                self.assertEqual(self.ollama.calls(), calls)
                self.assertFalse(self.sandbox.marker.exists())

    def test_failed_generation_ends_the_run_without_a_file(self):
        cases = [
            ("status 404", Reply(404, {"error": "model not found"}),
             "Error: API request failed with status code 404", False),
            ("connection dropped", Reply(drop=True), "Error: Lost connection to Ollama server", False),
            ("reply is not JSON", Reply(raw="not json"), re.compile(r"Error generating instructions: .+"), True),
        ]
        for name, generate, message, marker_kept in cases:
            with self.subTest(name):
                self.sandbox.write(".tinyllama_available", "Model is available")
                self.ollama.on("POST", "/api/generate", generate)
                workdir = self.sandbox.new_workdir()

                result = self.advise("Fern", cwd=workdir)

                self.assertLines(result.stdout, [message])
                self.assertFailedWithoutFile(result, workdir)
                self.assertEqual(self.sandbox.marker.exists(), marker_kept)

    def test_pull_dialogue(self):
        question_then = PULL_QUESTION + "{}"
        pulling = question_then.format("Pulling tinyllama model (this may take a while)...")
        saved = "Care instructions for 'Fern' saved to plant_instructions/fern.md"
        downloaded = [pulling, "pulling manifest", "Model downloaded successfully!", saved]
        cases = [
            # name, answer, exit status of the fake pull (None: no ollama command), output after the
            # first line, whether the pull ran, exit status of the program
            ("y pulls", "y\n", 0, downloaded, True, 0),
            ("Y pulls too", "Y\n", 0, downloaded, True, 0),
            ("failed pull", "y\n", 1,
             [pulling, "pulling manifest",
              "Failed to download the model. Please try manually with 'ollama pull tinyllama'"], True, 1),
            ("yes declines", "yes\n", 0, [question_then.format(MANUAL_PULL)], False, 1),
            ("y after a space declines", " y\n", 0, [question_then.format(MANUAL_PULL)], False, 1),
            ("end of input", "", 0,
             [re.compile(re.escape(question_then.format("Error generating instructions: ")) + ".*")], False, 1),
            ("no ollama command", "y\n", None,
             [pulling, re.compile(r"Error generating instructions: .*ollama.*")], False, 1),
        ]
        for name, answer, pull_status, expected_tail, pulled, exit_status in cases:
            with self.subTest(name):
                self.ollama.reset()
                self.ollama.on("GET", "/api/tags", models("tinyllama:latest"))
                self.ollama.on("POST", "/api/generate", Reply(body={"response": CARE_TEXT}))
                self.sandbox.ollama_log.unlink(missing_ok=True)
                self.sandbox.marker.unlink(missing_ok=True)
                (self.sandbox.bin / "ollama").unlink(missing_ok=True)
                if pull_status is not None:
                    self.sandbox.install_ollama(pull_status)
                workdir = self.sandbox.new_workdir()

                result = self.advise("Fern", stdin=answer, cwd=workdir)

                self.assertLines(result.stdout,
                                 ["tinyllama model not found. You need to pull it first."] + expected_tail)
                self.assertEqual(result.returncode, exit_status, result.stderr)
                self.assertEqual(self.sandbox.ollama_calls(), [["pull", "tinyllama"]] if pulled else [])
                succeeded = exit_status == 0
                self.assertEqual((workdir / "plant_instructions" / "fern.md").exists(), succeeded)
                self.assertEqual(self.sandbox.marker.exists(), succeeded)
                self.assertEqual("POST /api/generate" in self.ollama.calls(), succeeded)

    def test_download_probe_finding_nothing_leads_to_the_pull_question(self):
        probes = [
            ("unknown endpoint", Reply(404, {"error": "not found"})),
            ("dropped connection", Reply(drop=True)),
            ("reply is not JSON", Reply(raw="nothing here")),
            ("only another tag downloading", models("tinyllama:latest")),
        ]
        for name, probe in probes:
            with self.subTest(name):
                self.ollama.on("GET", "/api/tags", models("tinyllama:latest"))
                self.ollama.on("GET", "/api/local", probe)

                result = self.advise("Fern", stdin="n\n")

                self.assertLines(result.stdout, ["tinyllama model not found. You need to pull it first.",
                                                 PULL_QUESTION + MANUAL_PULL])
                self.assertEqual(result.returncode, 1)

    def test_unknown_plant_answers_store_none(self):
        unknown_replies = [
            "Sorry, Zorblax is not a known plant.",
            "I don't recognize this plant at all.",
            "I couldn't find information about it.",
            "That is not a recognized plant.",
            "I am unable to identify this species.",
            "This is not a valid plant name.",
            "Zorblax is NOT A KNOWN Plant.",
            "# Zorblax\n\nWater weekly.\n\n## Pests\nSome pests you may be unable to identify.",
        ]
        for reply in unknown_replies:
            with self.subTest(reply):
                self.ollama.on("POST", "/api/generate", Reply(body={"response": reply}))
                workdir = self.sandbox.new_workdir()
                self.sandbox.write("plant_instructions/zorblax.md", "earlier answer", folder=workdir)

                result = self.advise("Zorblax", cwd=workdir)

                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertLines(result.stdout, [
                    "'Zorblax' appears to be unknown.",
                    "Plant 'Zorblax' is unknown. Stored 'None' in plant_instructions/zorblax.txt",
                ])
                self.assertEqual((workdir / "plant_instructions" / "zorblax.txt").read_text(), "None")
                self.assertEqual((workdir / "plant_instructions" / "zorblax.md").read_text(), "earlier answer")

    def test_near_misses_of_the_unknown_phrases_are_instructions(self):
        cases = [
            ("typographic apostrophe", {"response": "I don\u2019t recognize this plant."},
             "I don\u2019t recognize this plant."),
            ("reply without response", {}, ""),
        ]
        for name, body, text in cases:
            with self.subTest(name):
                self.ollama.on("POST", "/api/generate", Reply(body=body))
                workdir = self.sandbox.new_workdir()

                result = self.advise("Zorblax", cwd=workdir)

                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual((workdir / "plant_instructions" / "zorblax.md").read_text(),
                                 "# Zorblax Care Instructions\n\n" + text)
                self.assertFalse((workdir / "plant_instructions" / "zorblax.txt").exists())

    def test_file_names_follow_the_plant_name_rule(self):
        workdir = self.sandbox.new_workdir()
        cases = [
            ("Aloe Vera", "aloe_vera"),
            ("aloe.vera", "aloe_vera"),
            ("St. John's Wort", "st__john_s_wort"),
            ("Café Crème", "caf__cr_me"),
            ("Snake-Plant_2", "snake-plant_2"),
        ]
        for plant, file_name in cases:
            with self.subTest(plant):
                result = self.advise(plant, cwd=workdir)

                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout,
                                 f"Care instructions for '{plant}' saved to plant_instructions/{file_name}.md\n")
                self.assertTrue((workdir / "plant_instructions" / f"{file_name}.md").read_text()
                                .startswith(f"# {plant} Care Instructions\n\n"))

    def test_command_line_errors_make_no_request(self):
        empty_name = self.advise("")
        self.assertEqual((empty_name.returncode, empty_name.stdout), (1, "Error: Plant name is required\n"))

        no_argument = self.sandbox.run("sprout_advisor")
        self.assertEqual((no_argument.returncode, no_argument.stdout), (2, ""))
        self.assertIn("plant_name", no_argument.stderr)

        self.assertEqual(self.ollama.calls(), [])
        self.assertFalse((self.sandbox.app / "plant_instructions").exists())


class SproutAdvisorWithoutServerTest(harness.StoppedServerTestCase):
    def test_stopped_server_ends_the_run_without_a_file(self):
        cases = [
            ("no marker", False, NOT_RUNNING),
            ("stale marker", True, "Error: Lost connection to Ollama server"),
        ]
        for name, marker, message in cases:
            with self.subTest(name):
                if marker:
                    self.sandbox.write(".tinyllama_available", "Model is available")
                workdir = self.sandbox.new_workdir()

                result = self.sandbox.run("sprout_advisor", "Fern", cwd=workdir)

                self.assertEqual((result.returncode, result.stdout), (1, message + "\n"))
                self.assertFalse((workdir / "plant_instructions").exists())
                self.assertFalse(self.sandbox.marker.exists())


if __name__ == "__main__":
    unittest.main()
